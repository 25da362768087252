#pragma once
// What the dump's system-information stream says about the machine, gathered once at
// installation because uname and cpuid results do not change while the process runs.
//
// Plain value; CollectSystemFacts runs outside signal handlers.

#include <array>
#include <cstddef>
#include <cstdint>

namespace crash {

struct SystemFacts {
  uint16_t processorLevel = 0;     // CPU family
  uint16_t processorRevision = 0;  // model << 8 | stepping
  uint8_t processors = 0;
  std::array<uint32_t, 3> vendorId{};
  uint32_t versionInformation = 0;  // cpuid 1: eax
  uint32_t featureInformation = 0;  // cpuid 1: edx
  uint32_t extendedFeatures = 0;    // cpuid 0x80000001: ecx
  uint32_t majorVersion = 0;        // kernel release numbers
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  // "Linux <release> <version> <machine>" in UTF-16, the dump's service-pack text.
  std::array<char16_t, 256> description{};
  size_t descriptionLength = 0;
};

SystemFacts CollectSystemFacts();

}  // namespace crash
