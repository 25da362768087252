#pragma once
// The station-side meaning of one recorder family's reports: identity, channel list, storage
// and alarms become changes of the link's shared state (CLinkState). One class per family; the
// link hands each report of a client of that family to it. Reports common to every family
// (recorder lost, sessions) stay with the link.
//
// Threads: Translate runs on the reporting client's thread under the link's connection lock,
// so the reports of one link arrive one at a time. The translation holds a reference to the
// state, which the link owns and which outlives it.

#include <cstdint>

#include "bridge/recorders/log_client.h"

class CLinkState;

class CRecorderTranslation {
 public:
  virtual ~CRecorderTranslation() = default;
  // kClientTypeRaysharp or kClientTypeUniview: the clients whose reports this one reads.
  virtual int ClientType() const = 0;
  // Codes 4 (identity), 5 (channels), 7 (storage) and 9 (alarms); others change nothing. json
  // is the reply text, record the family's parsed record; either may be null.
  virtual void Translate(int code, CLogClient& client, const char* json, const void* record) = 0;
};

// The recorder's disk set changed: the station learns of it only from a fresh storage info,
// which the next list after a reconnection builds. Ends the client's session (when a client is
// given), pauses so that its last request goes out, and drops the station connection.
void RenewStationLinkForDisks(CLinkState& state, CLogClient* client, uint32_t pauseMs);
