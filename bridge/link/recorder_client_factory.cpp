#include "bridge/link/recorder_client_factory.h"

#include "bridge/link/raysharp_translation.h"
#include "bridge/recorders/raysharp_client.h"

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& /*link*/,
                                          const platform::GUID& linkGuid, CLinkState& state,
                                          const LinkTimings& timings) {
  RecorderClientChoice choice;
  switch (record.nModel) {
    case kModelRaysharp:
      choice.supported = true;
      choice.client = new CRaysharpClient(FieldText(record.szDeviceAddress), linkGuid, record.wDevicePort,
                                          FieldText(record.szDeviceLoginId),
                                          FieldText(record.szDevicePassword), timings.raysharp);
      choice.translation = std::make_unique<CRaysharpTranslation>(state, timings.diskLossPauseMs);
      return choice;
    case kModelUniview:
      // The Uniview family runs its station side already; its client joins here.
      choice.supported = true;
      return choice;
    default:
      return choice;
  }
}

void DestroyRecorderClient(CLogClient* client) {
  if (client == nullptr) return;
  client->Stop();
  delete client;
}
