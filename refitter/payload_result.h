#pragma once
// How a step over the patch's own payload ended: fine, the patch is damaged (it can never
// install, whatever the machine), or a file of this machine failed (a full disk, a missing
// permission), which another try may not meet.

#include <cerrno>
#include <string>
#include <utility>

#include "refitter/file_fault.h"

namespace refitter {

struct PayloadResult {
  enum class Kind { kOk, kDamaged, kFileError };

  static PayloadResult Ok() { return {}; }
  static PayloadResult Damaged(std::string what) { return {Kind::kDamaged, std::move(what), {}}; }
  static PayloadResult Failed(FileFault fault) { return {Kind::kFileError, {}, std::move(fault)}; }

  bool IsOk() const { return kind == Kind::kOk; }
  // The result as a system error code, for the trace: 0, the file's error, or EINVAL for damage.
  int SystemError() const;
  // What went wrong, for the message, the result log and the trace.
  std::string Text() const { return kind == Kind::kFileError ? fault.Text() : damage; }

  Kind kind = Kind::kOk;
  std::string damage;  // kDamaged: what is wrong with the patch
  FileFault fault;     // kFileError
};

inline int PayloadResult::SystemError() const {
  if (kind == Kind::kFileError) return fault.error;
  return kind == Kind::kDamaged ? EINVAL : 0;
}

}  // namespace refitter
