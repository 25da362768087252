#pragma once
// Periodic work of many clients spread over its period: each client keeps a phase of its own
// (from its link's GUID), and its deadlines fall on the monotonic clock's multiples of the
// period shifted by that phase. A thousand links started in the same second then read their
// storage or renew their subscriptions evenly over the period rather than all in one second,
// and a client stays on its phase from period to period, whenever its sessions started.
//
// Pure; threads: any.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/guid.h"

namespace recorders {

// A phase seed spread evenly over its range, from the link's GUID (FNV-1a over its bytes, then a
// finishing mix, so that GUIDs which differ in one byte land far apart).
inline uint64_t PhaseSeedOf(const platform::GUID& guid) {
  unsigned char bytes[sizeof(platform::GUID)];
  std::memcpy(bytes, &guid, sizeof(bytes));
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

// The first deadline after `now` in the client's phase: later than now by more than nothing and
// by at most one period, so a deadline never comes later than it would without the phase.
inline std::chrono::steady_clock::time_point NextInPhase(std::chrono::steady_clock::time_point now,
                                                         std::chrono::milliseconds period, uint64_t seed) {
  if (period.count() <= 0) return now;
  const int64_t periodMs = period.count();
  const int64_t phaseMs = static_cast<int64_t>(seed % static_cast<uint64_t>(periodMs));
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Where now stands in the period, counted from the client's phase.
  const int64_t into = ((nowMs - phaseMs) % periodMs + periodMs) % periodMs;
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs - into + periodMs));
}

}  // namespace recorders
