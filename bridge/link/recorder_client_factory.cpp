#include "bridge/link/recorder_client_factory.h"

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& /*link*/,
                                          const platform::GUID& /*linkGuid*/) {
  switch (record.nModel) {
    case kModelRaysharp:
    case kModelUniview:
      // Both families run their station side already; their clients join here.
      return {true, nullptr};
    default:
      return {false, nullptr};
  }
}

void DestroyRecorderClient(CLogClient* client) {
  if (client == nullptr) return;
  client->Stop();
  delete client;
}
