/*
 * Turns a failed operation into one line of text, leaving out the system's wording when the error
 * is 0.
 */
#include "refitter/file_fault.h"

#include <cerrno>
#include <cstring>

namespace refitter {

std::string FileFault::Text() const {
  std::string text = action + " " + file.string();
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

// Call it before anything else can change errno.
FileFault FaultFromErrno(std::string action, std::filesystem::path file) {
  return {std::move(action), std::move(file), errno != 0 ? errno : EIO};
}

}  // namespace refitter
