#pragma once
// The client dialog's OK: its fields checked in a fixed order and read into the record, as a
// pure function so that the order, the messages and the focus are tested without widgets.

#include <functional>
#include <string>

#include "bridge/config/link_record.h"

// Field ids of the client dialog, for the focus after a refusal.
enum class ClientField { kNone, kStationLoginId, kStationPassword, kDeviceAddress, kDevicePort,
                         kDeviceLoginId, kDevicePassword };

// "Tarsk" is model 0, "Mirel" model 1.
inline constexpr const char* kModelNames[] = {"Tarsk", "Mirel"};
inline constexpr int kDefaultDevicePortButton = 80;
// Each text field keeps at most this many characters.
inline constexpr std::size_t kMaxClientFieldChars = 62;

struct ClientFields {
  std::string stationLoginId;
  std::string stationPassword;
  std::string deviceAddress;
  std::string devicePort;
  std::string deviceLoginId;
  std::string devicePassword;
  int modelIndex = 0;  // -1 when no item of the model list is selected
};

struct ClientDialogMode {
  bool edit = false;
  std::string loginIdAtOpening;
  // Whether a record exists under this lower-cased login id; empty when there is no window.
  std::function<bool(const std::string& key)> recordExists;
};

struct ClientValidation {
  bool ok = false;
  std::string message;  // shown with the exclamation icon when not ok
  ClientField focus = ClientField::kNone;
};

// Reads the fields into the record in the dialog's order, stopping at the first refusal
// (fields read before it stay in the record).
ClientValidation ValidateClientFields(const ClientFields& fields, const ClientDialogMode& mode,
                                      tagZELClientData& record);

// The fields a dialog opens with for a record.
ClientFields FieldsOfRecord(const tagZELClientData& record);

// The port field's value: its decimal number, or 0 for text that is not a number.
int PortFieldValue(const std::string& text);
