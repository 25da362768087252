#pragma once
// Builders of the messages the link sends. Pure functions: they return the message bytes
// exactly as they go on the wire.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/link/station_protocol.h"
#include "bridge/link/station_records.h"
#include "bridge/link/storage_records.h"
#include "platform/time.h"

namespace zel {

// The constant one-byte messages live in static storage (release tag 0, logout tag 4).
extern const uint8_t kKeepaliveMessage[1];
extern const uint8_t kServerListRequest[1];
extern const uint8_t kLogoutMessage[1];

std::vector<uint8_t> BuildHello();
std::vector<uint8_t> BuildUnsupported(uint8_t inboundCode);

// Empty when the credential block or ciphertext does not fit the login message.
std::optional<std::vector<uint8_t>> BuildPlainLogin(std::span<const uint8_t> credentialBlock);
std::optional<std::vector<uint8_t>> BuildEncryptedLogin(std::span<const uint8_t> ciphertext);

std::vector<uint8_t> BuildStatus(const ZELSTATUS& status);

// The registration message: the channels flagged configured, in channel order.
std::vector<uint8_t> BuildDeviceInfo(const ZELDEVICE& device, uint16_t recorderHttpPort,
                                     const platform::SYSTEMTIME& now);

std::vector<uint8_t> BuildTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time);

std::vector<uint8_t> BuildDiskSummary(bool requested, uint32_t groupCount, const platform::SYSTEMTIME& now,
                                      uint64_t totalBytes, uint64_t freeBytes);
std::vector<uint8_t> BuildDiskAlarm(uint16_t kind, const platform::SYSTEMTIME& time, std::string_view diskName);

// Storage info and storage report over the groups up to the first one without disks.
std::vector<uint8_t> BuildStorageInfo(std::span<const ZELSTORAGEGROUP> groups, const platform::SYSTEMTIME& now);
std::vector<uint8_t> BuildStorageReport(std::span<const ZELSTORAGEGROUP> groups, const platform::SYSTEMTIME& now);

// Offsets of fields that are patched into a built message when it is sent again.
inline constexpr size_t kDeviceInfoTimeOffset = 4;
inline constexpr size_t kDeviceInfoFlagOffset = 21;
inline constexpr size_t kStorageInfoTimeOffset = 8;

}  // namespace zel
