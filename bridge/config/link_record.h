#pragma once
// One configured link: a station account paired with one recorder. The record is a fixed
// 576-byte layout, stored as it stands in ZELBridge.dat (passwords excepted, see
// link_store.h). Text fields are single-byte, NUL-terminated inside their width.
//
// Owned by the main window's record map; read by a link only when it starts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text_encoding.h"
#include "platform/time.h"

inline constexpr uint16_t kLinkRecordSize = 576;
inline constexpr uint16_t kDefaultStationPort = 5610;
inline constexpr uint16_t kDefaultDevicePort = 80;

enum : int32_t {
  kModelUniview = 0,   // "Tarsk" in the client dialog
  kModelRaysharp = 1,  // "Mirel"
};

struct tagZELClientData {
  uint16_t wSize;
  uint16_t wEnabled;
  uint16_t wStationPort;
  uint16_t wDevicePort;
  int32_t nModel;
  int32_t nReserved;
  platform::SYSTEMTIME tmCreated;
  uint8_t reserved2[32];
  char szStationAddress[128];
  char szStationLoginId[64];
  char szStationPassword[64];
  char szDeviceAddress[128];
  char szDeviceLoginId[64];
  char szDevicePassword[64];
};
static_assert(sizeof(tagZELClientData) == kLinkRecordSize);
static_assert(offsetof(tagZELClientData, nModel) == 8);
static_assert(offsetof(tagZELClientData, tmCreated) == 16);
static_assert(offsetof(tagZELClientData, szStationAddress) == 64);
static_assert(offsetof(tagZELClientData, szStationLoginId) == 192);
static_assert(offsetof(tagZELClientData, szStationPassword) == 256);
static_assert(offsetof(tagZELClientData, szDeviceAddress) == 320);
static_assert(offsetof(tagZELClientData, szDeviceLoginId) == 448);
static_assert(offsetof(tagZELClientData, szDevicePassword) == 512);

// A record with the defaults of a new link; the creation time is now.
tagZELClientData NewLinkRecord();

// The record's identity: its station login id in lower case (ASCII rules).
std::string RecordKey(const tagZELClientData& record);
std::string LowerKey(std::string_view text);

// Reads a fixed-width text field up to its NUL (or its width).
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  return std::string(field, length);
}

// Writes text into a fixed-width field, cut to fit with its NUL at the last whole UTF-8
// character, the rest zeroed.
template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
  std::size_t length = platform::Utf8BytePrefix(text, N - 1).size();
  for (std::size_t i = 0; i < N; ++i) field[i] = i < length ? text[i] : '\0';
}
