#pragma once
// Which recorder client a link record gets. The recorder families plug their clients in here.

#include "bridge/config/link_record.h"
#include "bridge/recorders/log_client.h"
#include "platform/guid.h"

struct RecorderClientChoice {
  bool supported = false;       // the record's model is one the bridge speaks
  CLogClient* client = nullptr; // owned by the caller; null while the family has no client yet
};

RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& link,
                                          const platform::GUID& linkGuid);

// Stop and delete a client the factory made (callback already cleared).
void DestroyRecorderClient(CLogClient* client);
