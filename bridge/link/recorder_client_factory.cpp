#include "bridge/link/recorder_client_factory.h"

#include "bridge/recorders/raysharp_client.h"

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& /*link*/,
                                          const platform::GUID& linkGuid) {
  switch (record.nModel) {
    case kModelRaysharp:
      return {true, new CRaysharpClient(FieldText(record.szDeviceAddress), linkGuid, record.wDevicePort,
                                        FieldText(record.szDeviceLoginId),
                                        FieldText(record.szDevicePassword))};
    case kModelUniview:
      // The Uniview family runs its station side already; its client joins here.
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
