#include "bridge/link/recorder_client_factory.h"

#include "bridge/config/pin_store.h"
#include "bridge/config/settings_files.h"
#include "bridge/link/raysharp_translation.h"
#include "bridge/link/uniview_translation.h"
#include "bridge/listener/event_server.h"
#include "bridge/recorders/raysharp_client.h"
#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/uniview_client.h"
#include "bridge/support/listener_port.h"

namespace {

// The link's notification mode: the recorder pushes its alarms to the listener.
constexpr int32_t kPushedAlarms = 3;

// What the recorder's client may trust: the data folder's pins and the allowance of Basic.
// Read at each link start, as the record is.
RecorderTrust TrustFor(const tagZELClientData& record) {
  const BridgeFolders folders{DefaultDataFolder(), {}};
  RecorderTrust given;
  given.pins = trust::PinStore::Shared(folders.PinFile());
  given.basicOverHttpAllowed =
      BasicOverHttpAllowedFor(folders, recorders::RecorderHostOf(FieldText(record.szDeviceAddress)));
  return given;
}

}  // namespace

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& link,
                                          const platform::GUID& linkGuid, CLinkState& state,
                                          const LinkTimings& timings) {
  RecorderClientChoice choice;
  switch (record.nModel) {
    case kModelRaysharp:
      choice.supported = true;
      choice.client.reset(new CRaysharpClient(FieldText(record.szDeviceAddress), linkGuid, record.wDevicePort,
                                              FieldText(record.szDeviceLoginId),
                                              FieldText(record.szDevicePassword), timings.raysharp));
      choice.client->SetLinkName(FieldText(record.szStationLoginId));
      choice.client->SetTrust(TrustFor(record));
      choice.translation = std::make_unique<CRaysharpTranslation>(state, timings.diskLossPauseMs);
      return choice;
    case kModelUniview: {
      choice.supported = true;
      auto* client = new CUniviewClient(FieldText(record.szDeviceAddress), record.wDevicePort,
                                        FieldText(record.szDeviceLoginId), FieldText(record.szDevicePassword),
                                        &link, linkGuid, timings.uniview);
      choice.client.reset(client);
      client->SetLinkName(FieldText(record.szStationLoginId));
      client->SetTrust(TrustFor(record));
      client->SetSubscriptionType(kPushedAlarms);
      // Read now: the service start sets it from the settings file each time it runs.
      client->SetListenerPort(GetListenerPortSetting().port);
      // A failed registration is tried again by the client until it succeeds.
      (void)client->RegisterAlarmUrl();
      choice.translation = std::make_unique<CUniviewTranslation>(state, timings.diskLossPauseMs);
      return choice;
    }
    default:
      return choice;
  }
}

void RecorderClientDeleter::operator()(CLogClient* client) const {
  if (client == nullptr) return;
  client->Stop();
  if (client->ClientType() == kClientTypeUniview) {
    // No push reaches the client once it is out of the listener's owners.
    if (std::shared_ptr<CEventServer> server = GetEventServer())
      server->RemoveOwner(static_cast<CUniviewClient*>(client));
  }
  delete client;
}
