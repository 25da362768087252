/*
 * Fills a SystemFacts from cpuid, sysconf and uname. A source that fails leaves its fields at
 * zero, so a partial result is still usable. The processor part comes first and survives a failing
 * uname.
 */
#include "bridge/support/crash/system_facts.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "bridge/support/crash/text.h"

namespace crash {
namespace {

void CollectProcessor(SystemFacts& facts) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The vendor text is spread over the registers in the order ebx, edx, ecx.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) facts.vendorId = {ebx, edx, ecx};
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    facts.versionInformation = eax;
    facts.featureInformation = edx;
    // For eax 0x000906EA the family is 6, the model 0xE extended by 9 to 0x9E, and the stepping
    // 0xA, giving revision 0x9E0A.
    unsigned family = (eax >> 8) & 0xF;
    unsigned model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family >= 6) model |= ((eax >> 16) & 0xF) << 4;
    facts.processorLevel = static_cast<uint16_t>(family);
    facts.processorRevision = static_cast<uint16_t>(model << 8 | (eax & 0xF));
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) facts.extendedFeatures = ecx;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed sysconf (-1) becomes 1, and 300 processors become 255, the most the byte holds.
  facts.processors = static_cast<uint8_t>(std::clamp<long>(online, 1, 255));
}

// Leading decimal number of `text`, which is advanced past it and one separator.
uint32_t TakeNumber(std::string_view& text) {
  // "6.8.0-45-generic" yields 6, 8 and 0 over three calls. Stopping at nine digits keeps the value
  // from overflowing, and empty text yields 0.
  uint32_t value = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 100000000; ++at) {
    value = value * 10 + static_cast<uint32_t>(text[at] - '0');
  }
  text.remove_prefix(std::min(at + 1, text.size()));
  return value;
}

}  // namespace

SystemFacts CollectSystemFacts() {
  SystemFacts facts;
  CollectProcessor(facts);
  utsname names{};
  if (uname(&names) != 0) return facts;
  std::string_view release = names.release;
  facts.majorVersion = TakeNumber(release);
  facts.minorVersion = TakeNumber(release);
  facts.buildNumber = TakeNumber(release);
  const std::string text =
      std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
  facts.descriptionLength = Utf8ToUtf16(text, facts.description);
  return facts;
}

}  // namespace crash
