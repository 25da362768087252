#pragma once
// The link's station-side records: the status block, the device description, a queued status
// change and a command-queue entry. In-memory forms; their byte layouts on the wire are written
// by the message builders.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/time.h"

inline constexpr int kMaxChannels = 64;

// A channel mask pair: lo = channels 1–32, hi = channels 33–64.
struct ChannelMasks {
  uint32_t lo = 0;
  uint32_t hi = 0;

  void Set(int index) { (index < 32 ? lo : hi) |= 1u << (index % 32); }
  void Clear(int index) { (index < 32 ? lo : hi) &= ~(1u << (index % 32)); }
  bool Test(int index) const { return ((index < 32 ? lo : hi) >> (index % 32)) & 1u; }
  ChannelMasks& operator|=(const ChannelMasks& other) {
    lo |= other.lo;
    hi |= other.hi;
    return *this;
  }
  friend bool operator==(const ChannelMasks&, const ChannelMasks&) = default;
};

// The status block; the message carries it behind the code byte.
struct ZELSTATUS {
  uint32_t dwSize = 100;
  platform::SYSTEMTIME tmChange;
  uint32_t dwVideoLossLo = 0;
  uint32_t dwAlarmLo = 0;
  uint8_t reserved1[24] = {};
  uint32_t reserved2[3] = {};
  uint32_t dwReserved3 = 0xFFFFFFFF;
  uint8_t reserved4[24] = {};
  uint32_t dwAlarmHi = 0;
  uint32_t dwVideoLossHi = 0;

  ChannelMasks VideoLoss() const { return {dwVideoLossLo, dwVideoLossHi}; }
  ChannelMasks Alarm() const { return {dwAlarmLo, dwAlarmHi}; }
  void SetVideoLoss(ChannelMasks m) { dwVideoLossLo = m.lo, dwVideoLossHi = m.hi; }
  void SetAlarm(ChannelMasks m) { dwAlarmLo = m.lo, dwAlarmHi = m.hi; }
};
static_assert(sizeof(ZELSTATUS) == 100);
static_assert(offsetof(ZELSTATUS, dwVideoLossLo) == 20);
static_assert(offsetof(ZELSTATUS, dwReserved3) == 64);
static_assert(offsetof(ZELSTATUS, dwAlarmHi) == 92);

// The recorder as the station sees it; refilled by every identity and channel report.
struct ZELDEVICE {
  uint32_t dwSize = 2256;
  uint16_t wChannelCount = 0;
  uint16_t wReserved1 = 0;
  uint16_t wIpChannelOffset = 0;
  uint16_t wReserved2 = 0;
  char szMac[36] = {};
  char szDeviceType[32] = {};
  uint8_t byConfigured[kMaxChannels] = {};
  char szChannelName[kMaxChannels][33] = {};
};
static_assert(sizeof(ZELDEVICE) == 2256);

enum : uint32_t {
  kStatusChangeAlarm = 1,
  kStatusChangeVideoLoss = 2,
};

// One queued status change.
struct tagZELEVENT {
  uint32_t dwKind;
  platform::SYSTEMTIME tmChange;
  uint32_t dwTick;  // the bridge's seconds tick when queued
  uint32_t dwMaskLo;
  uint32_t dwMaskHi;

  ChannelMasks Masks() const { return {dwMaskLo, dwMaskHi}; }
};
static_assert(sizeof(tagZELEVENT) == 32);

// One command-queue entry: a built message waiting for its version gate.
struct ZELLINKCMD {
  uint32_t dwType;
  std::vector<uint8_t> message;
};
