/*
 * Blocks the calling thread for pauseMs before dropping the station connection, and leaves the
 * recorder's session alone when no such connection exists.
 */
#include "bridge/link/recorder_translation.h"

#include <chrono>
#include <thread>

#include "bridge/link/link_state.h"

void RenewStationLinkForDisks(CLinkState& state, CLogClient* client, uint32_t pauseMs) {
  if (!state.HasStationConnection()) return;
  if (client != nullptr) client->Disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  state.DropStationConnection("the recorder's disks changed");
}
