// Program images from any bytes: the FileVersion of a PE version resource or of our own ELF
// version section, and the ELF section lookup under it. The text read can only come from the
// image, so it is never longer than the image.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "platform/file_version.h"
#include "platform/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
  std::string version = platform::FileVersionFromImage(image);
  // UTF-16 text becomes at most 3 bytes of UTF-8 per 2 bytes of input.
  if (version.size() > size * 3 / 2 + 3) std::abort();
  // A section without contents in the file (SHT_NOBITS) is an empty span that points nowhere.
  if (auto section = platform::FindElfSection(image, ".qbres.INI.129"); section && !section->empty()) {
    if (section->data() < image.data() || section->data() + section->size() > image.data() + image.size()) std::abort();
  }
  return 0;
}
