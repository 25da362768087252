// Registry exports from any bytes. Walks every key that parsing produced (bounded) and checks
// that enumeration and lookup agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/registry_file.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Walk(const platform::RegistryHive& hive, const std::string& key, int depth, int& budget) {
  if (depth > 32 || --budget < 0) return;
  for (const std::string& sub : hive.SubKeys(key)) {
    std::string path = key.empty() ? sub : key + "\\" + sub;
    Require(hive.HasKey(path));
    if (auto value = hive.Value(path, "")) (void)platform::RegistryText(*value);
    Walk(hive, path, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hive = platform::RegistryHive::Parse({reinterpret_cast<const std::byte*>(data), size});
  if (!hive) return 0;
  int budget = 10000;
  Walk(*hive, "", 0, budget);
  return 0;
}
