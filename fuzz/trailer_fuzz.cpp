// The container trailer: the archive offset read from any bytes. An offset comes back exactly
// when the input is 15 ASCII digits and a NUL, and then it is the number those digits write.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "refitter/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto offset = refitter::TrailerOffset({reinterpret_cast<const std::byte*>(data), size});
  bool wellFormed = size == refitter::kTrailerSize && data[size - 1] == 0;
  for (size_t i = 0; wellFormed && i + 1 < size; ++i) wellFormed = data[i] >= '0' && data[i] <= '9';
  if (offset.has_value() != wellFormed) std::abort();
  if (offset && *offset != std::strtoll(std::string(reinterpret_cast<const char*>(data), size - 1).c_str(), nullptr, 10))
    std::abort();
  return 0;
}
