/*
 * Supplies the defaults of a new link, disabled until wEnabled is set, and the lower-case key that
 * identifies a record.
 */
#include "bridge/config/link_record.h"

tagZELClientData NewLinkRecord() {
  tagZELClientData record{};
  record.wSize = kLinkRecordSize;
  record.wStationPort = kDefaultStationPort;
  record.wDevicePort = kDefaultDevicePort;
  record.nModel = kModelUniview;
  record.tmCreated = platform::GetLocalTime();
  SetFieldText(record.szStationAddress, "127.0.0.1");
  return record;
}

std::string LowerKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    // Only A to Z change, whatever the locale; bytes of multi-byte characters pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string RecordKey(const tagZELClientData& record) {
  return LowerKey(FieldText(record.szStationLoginId));
}
