// The container trailer: the archive offset read from any 16 bytes (longer inputs are cut, as
// the reader only ever sees the last 16 bytes of a file). Checked against the C library's own
// number reading wherever that does not overflow.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "refitter/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > refitter::kTrailerSize) size = refitter::kTrailerSize;
  int64_t offset = refitter::TrailerOffset({reinterpret_cast<const std::byte*>(data), size});
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated by std::string
  errno = 0;
  long long expected = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll stops at an embedded NUL too, and both skip the same blanks.
  if (errno == 0 && offset != expected) std::abort();
  return 0;
}
