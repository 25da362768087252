#pragma once
// Which recorder client a link record gets, and the translation of that family's reports. The
// recorder families plug their clients and translations in here. A Uniview-family client is
// registered with the embedded HTTP listener for its recorder's pushes on the process-wide
// listener port, and taken out of it again before it is deleted.

#include <memory>

#include "bridge/config/link_record.h"
#include "bridge/link/link_state.h"
#include "bridge/link/link_timings.h"
#include "bridge/link/recorder_translation.h"
#include "bridge/recorders/log_client.h"
#include "platform/guid.h"

// Stops and deletes a client the factory made (its callback already cleared), a Uniview-family
// one out of the listener first. Stop waits for the client's last request, so whoever lets the
// pointer go must hold none of the link's locks.
struct RecorderClientDeleter {
  void operator()(CLogClient* client) const;
};
using RecorderClientPtr = std::unique_ptr<CLogClient, RecorderClientDeleter>;

struct RecorderClientChoice {
  bool supported = false;  // the record's model is one the bridge speaks
  RecorderClientPtr client;
  std::unique_ptr<CRecorderTranslation> translation;
};

[[nodiscard]] RecorderClientChoice CreateRecorderClient(const tagZELClientData& record, CLogClientCallback& link,
                                                        const platform::GUID& linkGuid, CLinkState& state,
                                                        const LinkTimings& timings);
