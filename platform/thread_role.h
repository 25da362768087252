#pragma once
// A capability no lock stands behind: the role of the one thread that may touch some members,
// such as the worker thread that owns a client's session. Members it alone uses say
// GUARDED_BY(role), the functions it runs say REQUIRES(role), and the analysis tells a call
// from any other function. The entry point the thread calls through a plain function pointer
// (which the analysis cannot follow) claims the role with Assume.

#include "platform/thread_annotations.h"

namespace platform::sync {

class CAPABILITY("role") ThreadRole {
 public:
  // Only where the thread that plays the role enters the owner's code.
  void Assume() const ASSERT_CAPABILITY(this) {}
};

}  // namespace platform::sync
