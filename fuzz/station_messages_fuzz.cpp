// Station transport and station messages from outside: the frame scan, the link's inbound
// dispatch and parsers, and the stand-in's decoder of bridge messages, over the same bytes.
// Checks what callers rely on: nothing is read or reported beyond the bytes given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bridge/link/inbound_messages.h"
#include "bridge/link/zel_link.h"
#include "fuzz/fuzz_target.h"
#include "libs/tcplane/frame.h"
#include "tools/zel-station/message_decoder.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No transport: answers fail to send; everything else the dispatch does runs.
  static CZELLink* link = new CZELLink(0);
  std::span<const uint8_t> bytes(data, size);

  std::vector<std::span<const uint8_t>> frames;
  tcplane::FrameScan scan = tcplane::ScanFrames(bytes, frames);
  size_t framed = 0;
  for (std::span<const uint8_t> frame : frames) {
    Require(!frame.empty() && frame.size() <= kTcplaneMaxMessage);
    framed += tcplane::kFrameHeaderSize + frame.size();
  }
  Require(framed == scan.consumed && scan.consumed <= size);

  link->OnReceive(1, data, static_cast<uint32_t>(size));
  for (std::span<const uint8_t> frame : frames) {
    link->OnReceive(1, frame.data(), static_cast<uint32_t>(frame.size()));
  }
  if (auto hello = zel::ParseHelloReply(bytes)) {
    Require(!hello->keyLengthMatches || hello->key.size() == hello->keyLength);
    Require(hello->keyLengthMatches || hello->key.empty());
  }
  (void)zel::ParseLoginReply(bytes);  // any answer is fine; it must hold up
  if (auto list = zel::ParseServerList(bytes)) {
    size_t used = 3;
    for (const auto& entry : *list) used += 2 + entry.host.size() + 1;
    Require(list->empty() || used <= size);
  }
  station::DecodeBridgeMessage(bytes);
  return 0;
}
