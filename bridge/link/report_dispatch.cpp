// Recorder reports, dispatched by code under the connection lock (OnReport holds it).
#include "bridge/link/zel_link.h"

void CZELLink::DispatchReport(int code, const char* /*deviceAddress*/, CLogClient* /*client*/,
                              const char* /*json*/, const void* /*record*/) {
  switch (code) {
    case kReportRecorderLost:
      HandleRecorderLost();
      return;
    default:
      // Identity (4), channel lists (5), storage (7) and alarms (9) belong to the recorder
      // families' report handlers; sessions (1, 3) need nothing here.
      return;
  }
}

void CZELLink::HandleRecorderLost() {
  // The station sees the link drop and come back, and the link registers again after the
  // recorder's next device report.
  if (HasStationConnection()) DropStationConnection();
}
