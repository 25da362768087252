#pragma once
// Which recorder client a link record gets, and the translation of that family's reports. The
// recorder families plug their clients and translations in here.

#include <memory>

#include "bridge/config/link_record.h"
#include "bridge/link/link_state.h"
#include "bridge/link/link_timings.h"
#include "bridge/link/recorder_translation.h"
#include "bridge/recorders/log_client.h"
#include "platform/guid.h"

struct RecorderClientChoice {
  bool supported = false;        // the record's model is one the bridge speaks
  CLogClient* client = nullptr;  // owned by the caller; null while the family has no client yet
  std::unique_ptr<CRecorderTranslation> translation;  // null while the family has none yet
};

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& link,
                                          const platform::GUID& linkGuid, CLinkState& state,
                                          const LinkTimings& timings);

// Stop and delete a client the factory made (callback already cleared).
void DestroyRecorderClient(CLogClient* client);
