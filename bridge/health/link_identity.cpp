/*
 * Turns a link's configuration record into the identity its health output is labelled with: both
 * addresses become "address:port", and a model matching neither known constant gets the family
 * "unknown" instead of failing.
 */
#include "bridge/health/link_identity.h"

#include <string>

namespace health {

LinkIdentity IdentityOf(const tagZELClientData& record) {
  LinkIdentity identity;
  identity.name = FieldText(record.szStationLoginId);
  identity.family = record.nModel == kModelRaysharp  ? "raysharp"
                    : record.nModel == kModelUniview ? "uniview"
                                                     : "unknown";
  identity.recorderAddress = FieldText(record.szDeviceAddress) + ":" + std::to_string(record.wDevicePort);
  identity.stationAddress = FieldText(record.szStationAddress) + ":" + std::to_string(record.wStationPort);
  identity.enabled = record.wEnabled != 0;
  return identity;
}

}  // namespace health
