#pragma once
// A failed file operation as the run reports it: what was being done, to which file, and the
// system's error. Its text goes into the message, the result log and the trace.

#include <filesystem>
#include <string>

namespace refitter {

struct FileFault {
  std::string action;  // "Cannot replace", "Cannot create the folder", ...
  std::filesystem::path file;
  int error = 0;  // errno; 0 when the failure has no system error

  // "Cannot replace /opt/zel/ZEL.exe: Permission denied"
  std::string Text() const;
};

// A fault for the current errno (EIO when a failing call left it at 0).
FileFault FaultFromErrno(std::string action, std::filesystem::path file);

}  // namespace refitter
