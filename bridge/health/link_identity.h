#pragma once
// A link record as the health readers name it.

#include "bridge/config/link_record.h"
#include "bridge/health/link_health.h"

namespace health {

LinkIdentity IdentityOf(const tagZELClientData& record);

}  // namespace health
