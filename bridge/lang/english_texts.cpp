/*
 * Holds the bridge's English wording in one constant table and serves it in two ways: as a span
 * over the whole table and as a search for a single key. The table is constexpr, so the texts are
 * there before any language file is read. Spans and views point into static storage, so they stay
 * valid for the life of the program and need no lock. A key without an entry gives an empty view,
 * which looks the same as an entry with an empty text.
 */
#include "bridge/lang/english_texts.h"

namespace {

// Some entries are printf formats, so a changed wording must keep its placeholders in number, type
// and order: IDS_NUMBER_RANGE holds two %d, IDS_NAME_EXIST one %s. IDS_HEALTH_SUMMARY_OFF begins
// with a comma so that it can follow IDS_HEALTH_SUMMARY on the same line.
constexpr BuiltInText kTexts[] = {
    {"IDS_APP_TITLE", "ZEL Bridge"},
    {"IDS_ZEL", "Zonal Event Link"},
    {"IDS_READY_MESSAGE", "ZEL Bridge is ready. Please click the icon to open the connection settings."},
    {"IDS_ADD_ZEL", "Add"},
    {"IDS_DEL_ZEL", "Delete"},
    {"IDS_EDIT_ZEL", "Edit"},
    {"IDS_START_ZEL", "Connect/Disconnect to ZEL Server"},
    {"IDS_STATUS", "Status"},
    {"IDS_LOGIN_ID", "Login ID"},
    {"IDS_DEVICE_IP", "Device IP"},
    {"IDS_DEVICE_PORT", "Device Port"},
    {"IDS_NOTE", "Note"},
    {"IDS_PW", "Password:"},
    {"IDS_DEFAULT", "Default"},
    {"IDS_MODEL", "Model"},
    {"IDS_ID_EMPTY", "ID can't be empty!"},
    {"IDS_DEVICE_ID_EMPTY", "Device login ID can't be empty!"},
    {"IDS_NAME_EXIST", "%s already exists."},
    {"IDS_ENTER_PW", "Please enter password"},
    {"IDS_IP_EMPTY", "IP can't be empty!"},
    {"IDS_NUMBER_RANGE", "Please enter a number between %d and %d."},
    {"IDS_NO_PRIVILEGE", "No Privilege! Please login as administrator."},
    {"IDS_EXIT_AP", "Are you sure you want to exit?"},
    {"IDS_MAX_QB_DEVICE", "Max. number of QB IP products"},
    {"IDS_REMOVE_DEVICE", "Delete the selected device?"},
    {"IDS_SERVICE_ACTIVED", "Service is activated"},
    {"IDS_CHECK_ZEL", "Please start ZEL service first."},
    {"IDS_STOP_DEVICE", "Are you sure to stop the selected device?"},
    {"IDS_CANNOT_CONNECT_ZEL", "Can't connect to Zonal Event Link!"},
    {"IDS_ID_PWD_ERROR2", "ID or password error"},
    {"IDS_ERRORCODE_VERSION", "(The version doesn't match)"},
    {"IDS_ERRORCODE_DISABLE", "(Account is Disabled)"},
    // A link's health: the status column's and the tray's words, and the summary line.
    {"IDS_HEALTH_HEALTHY", "Healthy"},
    {"IDS_HEALTH_DEGRADED", "Degraded"},
    {"IDS_HEALTH_DOWN", "Down"},
    {"IDS_HEALTH_OFF", "Off"},
    {"IDS_HEALTH_SUMMARY", "%d links: %d healthy, %d down"},
    {"IDS_HEALTH_SUMMARY_OFF", ", %d off"},
    {"IDS_HEALTH_SERVICE_OFF", "%d links: the service is off"},
    {"IDS_HEALTH_NO_LINKS", "No link is enabled"},
    {"IDS_HEALTH_R_STATION_CONNECTING", "connecting to the station"},
    {"IDS_HEALTH_R_STATION_UNREACHABLE", "station unreachable"},
    {"IDS_HEALTH_R_STATION_TIMEOUT", "station not answering"},
    {"IDS_HEALTH_R_STATION_LOGIN", "station refused the login"},
    {"IDS_HEALTH_R_NOT_REGISTERED", "waiting for the recorder's description"},
    {"IDS_HEALTH_R_RECORDER_CONNECTING", "connecting to the recorder"},
    {"IDS_HEALTH_R_RECORDER_UNREACHABLE", "recorder unreachable"},
    {"IDS_HEALTH_R_RECORDER_TIMEOUT", "recorder not answering"},
    {"IDS_HEALTH_R_RECORDER_LOGIN", "recorder refused the login"},
    {"IDS_HEALTH_R_RECORDER_SUBSCRIPTION", "recorder refused the alarm subscription"},
    {"IDS_HEALTH_R_RECORDER_FAILING", "recorder failing"},
    {"IDS_HEALTH_R_RECORDER_OFF", "recorder stopped"},
    {"IDS_STATION_KEY_CHANGED", "The station offered a different key; not logging in"},
    {"IDS_STATION_KEY_UNCHECKED", "The station's key cannot be checked; not logging in"},
    {"IDS_RECORDER_KEY_CHANGED", "The recorder's certificate changed; not connecting"},
    {"IDS_RECORDER_KEY_UNCHECKED", "The recorder's certificate cannot be checked; not connecting"},
    {"IDS_RECORDER_PASSWORD_IN_CLEAR", "the recorder asks for the password in clear; use https:// or allow Basic for it"},
};

}  // namespace

std::span<const BuiltInText> BuiltInTexts() { return kTexts; }

// Scans the table from the top, so if a key were entered twice the first entry would win.
std::string_view BuiltInEnglishText(std::string_view key) {
  for (const BuiltInText& text : kTexts) {
    // The comparison covers length and bytes, so case counts and a mere prefix does not match:
    // "IDS_ZEL" does not find "IDS_ADD_ZEL", nor "ids_zel" the title entry.
    if (text.key == key) return text.english;
  }
  return {};
}
