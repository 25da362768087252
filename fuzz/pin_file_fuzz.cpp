// ZELBridge.pins from any bytes. Checks what the links and the trust commands rely on: reading
// never fails as a whole, what is written back reads back the same, every pin in force is found
// under its address, and setting a pin leaves exactly that pin for its address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/config/pin_document.h"
#include "fuzz/fuzz_target.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool SamePins(const std::vector<trust::Pin>& a, const std::vector<trust::Pin>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].endpoint != b[i].endpoint || !(a[i].fingerprint == b[i].fingerprint)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > trust::kMaxPinFileBytes) return 0;  // refused whole before parsing
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const trust::PinDocument document = trust::PinDocument::Parse(input);
  const std::string written = document.Serialize();
  const trust::PinDocument again = trust::PinDocument::Parse(written);
  Require(again.Serialize() == written);
  Require(again.Faults().size() == document.Faults().size());
  Require(SamePins(again.Pins(), document.Pins()));

  const std::vector<trust::Pin> pins = document.Pins();
  for (const trust::Pin& pin : pins) {
    Require(trust::ParseEndpoint(pin.endpoint) == pin.endpoint);
    Require(trust::ParseFingerprint(pin.fingerprint.Text()) == pin.fingerprint);
    Require(document.Find(pin.kind, pin.endpoint) == pin.fingerprint);
  }
  for (const trust::PinFault& fault : document.Faults()) Require(fault.line >= 1 && fault.line <= size);

  // A pin set for an address the input names (or a fixed one) replaces whatever was there.
  trust::Pin pin{trust::PinKind::kStation, "fuzz.example:5610", trust::FingerprintOfKey({data, size})};
  if (!pins.empty()) pin.endpoint = pins.front().endpoint, pin.kind = pins.front().kind;
  trust::PinDocument edited = trust::PinDocument::Parse(input);
  edited.Set(pin);
  const trust::PinDocument reread = trust::PinDocument::Parse(edited.Serialize());
  Require(reread.Find(pin.kind, pin.endpoint) == pin.fingerprint);
  const std::vector<trust::Pin> after = reread.Pins();
  Require(after.size() == pins.size() + (pins.empty() ? 1 : 0));
  return 0;
}
