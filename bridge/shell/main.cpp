// zelbridge: links network video recorders to the monitoring station.

#include "bridge/shell/bridge_app.h"
#include "bridge/support/named_objects.h"
#include "platform/time.h"

int main(int argc, char** argv) {
  // "zelbridge status" and its kind come before the station's "Service" rule and touch none of
  // the named objects that a running bridge shares with the station software.
  if (const int status = RunCommandIfGiven(argc, argv); status >= 0) return status;
  const platform::SYSTEMTIME processStart = platform::GetLocalTime();
  BridgeEvents events;
  events.exit = OpenNamedEvent(kExitEventName, true);
  CZELBridgeApp app;
  events.keepalive = OpenNamedEvent(kKeepaliveEventName, false);
  events.ready = OpenNamedEvent(kReadyEventName, true);
  events.serviceStart = OpenNamedEvent(kServiceStartEventName, true);
  events.serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
  return app.Run(argc, argv, events, processStart);
}
