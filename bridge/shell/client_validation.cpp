/*
 * Turns the texts typed in the client dialog into a link record, and a record back into texts.
 * ValidateClientFields takes the fields one after another, writes each into the record as it goes,
 * and returns at the first refusal with a message from the language file and the field to focus.
 * The texts it judges are the cut ones it stored, so a check and the record cannot disagree.
 */
#include "bridge/shell/client_validation.h"

#include <strings.h>

#include <initializer_list>
#include <string>

#include "bridge/lang/language.h"
#include "platform/text_encoding.h"

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// A login ID of 70 ASCII characters is stored and compared as its first 62.
template <std::size_t N>
std::string ReadField(char (&field)[N], const std::string& text) {
  // Bytes of UTF-8, cut at a whole character: half a character shows as garbage at the station.
  const std::string cut(platform::Utf8BytePrefix(text, kMaxClientFieldChars));
  SetFieldText(field, cut);
  return cut;
}

// The language file's texts carry printf conversions: each %s or %d takes the next argument in
// order, "%%" is one '%', and a conversion without an argument stays as written.
std::string FillIn(const std::string& format, std::initializer_list<std::string> args) {
  // "%d-%d" with "1" and "65535" gives "1-65535". Inserted text is not scanned again, so a login
  // ID containing "%d" cannot take an argument.
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char conversion = i + 1 < format.size() && format[i] == '%' ? format[i + 1] : '\0';
    if ((conversion == 's' || conversion == 'd') && next != args.end()) {
      out += *next++;
      ++i;
    } else if (conversion == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

ClientValidation Refuse(const std::string& message, ClientField focus) {
  return {false, message, focus};
}

}  // namespace

// One leading sign is accepted, but a bare sign, a blank or another non-digit makes the result 0:
// "-80" gives -80, "80a" gives 0. Both then fail the caller's range check.
int PortFieldValue(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so a long run of digits stops before value can overflow a 64-bit
    // long.
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<int>(negative ? -value : value);
}

ClientValidation ValidateClientFields(const ClientFields& fields, const ClientDialogMode& mode,
                                      tagZELClientData& record) {
  const std::string loginId = ReadField(record.szStationLoginId, fields.stationLoginId);
  if (loginId.empty()) return Refuse(LoadText("IDS_ID_EMPTY"), ClientField::kStationLoginId);
  if (mode.recordExists) {
    // An edit that changes only the case, "Bob" to "bob", must not be refused as a duplicate of
    // its own record.
    const bool renamed = strcasecmp(loginId.c_str(), mode.loginIdAtOpening.c_str()) != 0;
    if ((!mode.edit || renamed) && mode.recordExists(LowerKey(loginId))) {
      return Refuse(FillIn(LoadText("IDS_NAME_EXIST"), {loginId}), ClientField::kStationLoginId);
    }
  }
  if (ReadField(record.szStationPassword, fields.stationPassword).empty()) {
    return Refuse(LoadText("IDS_ENTER_PW"), ClientField::kStationPassword);
  }
  if (ReadField(record.szDeviceAddress, fields.deviceAddress).empty()) {
    return Refuse(LoadText("IDS_IP_EMPTY"), ClientField::kDeviceAddress);
  }
  const int port = PortFieldValue(fields.devicePort);
  if (port < kMinPort || port > kMaxPort) {
    return Refuse(FillIn(LoadText("IDS_NUMBER_RANGE"), {std::to_string(kMinPort), std::to_string(kMaxPort)}),
                  ClientField::kDevicePort);
  }
  // The range check above makes this narrowing lossless.
  record.wDevicePort = static_cast<uint16_t>(port);
  if (ReadField(record.szDeviceLoginId, fields.deviceLoginId).empty()) {
    return Refuse(LoadText("IDS_DEVICE_ID_EMPTY"), ClientField::kDeviceLoginId);
  }
  if (ReadField(record.szDevicePassword, fields.devicePassword).empty()) {
    return Refuse(LoadText("IDS_ENTER_PW"), ClientField::kDevicePassword);
  }
  record.nModel = fields.modelIndex;
  return {true, {}, ClientField::kNone};
}

ClientFields FieldsOfRecord(const tagZELClientData& record) {
  ClientFields fields;
  fields.stationLoginId = FieldText(record.szStationLoginId);
  fields.stationPassword = FieldText(record.szStationPassword);
  fields.deviceAddress = FieldText(record.szDeviceAddress);
  fields.devicePort = std::to_string(record.wDevicePort);
  fields.deviceLoginId = FieldText(record.szDeviceLoginId);
  fields.devicePassword = FieldText(record.szDevicePassword);
  fields.modelIndex = record.nModel == kModelRaysharp ? 1 : 0;
  return fields;
}
