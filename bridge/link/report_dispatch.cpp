// Recorder reports, dispatched by code under the connection lock (OnReport holds it).
#include "bridge/link/zel_link.h"

void CZELLink::DispatchReport(int code, const char* /*deviceAddress*/, CLogClient* client,
                              const char* json, const void* /*record*/) {
  if (code == kReportRecorderLost) {
    HandleRecorderLost();
    return;
  }
  // Sessions (1, 3) need nothing here. The Uniview family reports records, not text; its
  // handlers join these branches.
  if (client->ClientType() != kClientTypeRaysharp || json == nullptr) return;
  switch (code) {
    case kReportDeviceInfo:
      HandleRaysharpDeviceInfo(json);
      return;
    case kReportChannelList:
      HandleRaysharpChannelList(json);
      return;
    case kReportStorage:
      HandleRaysharpDisks(json);
      return;
    case kReportAlarms:
      HandleRaysharpAlarms(json);
      return;
    default:
      return;
  }
}

void CZELLink::HandleRecorderLost() {
  // The station sees the link drop and come back, and the link registers again after the
  // recorder's next device report.
  if (HasStationConnection()) DropStationConnection();
}
