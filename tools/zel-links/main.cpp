// zel-links: writes and lists the bridge's link file (ZELBridge.dat) as the window would, for
// tests, the demo and people setting up a machine.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config/link_store.h"
#include "bridge/config/record_map.h"
#include "tools/cli/tool_cli.h"
#include "tools/zel-links/link_file_lock.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "zel-links";

constexpr char kHelp[] =
    "Usage: zel-links add [OPTION]... FILE LOGIN DEVICE_HOST DEVICE_PORT DEVICE_USER MODEL\n"
    "       zel-links remove FILE LOGIN\n"
    "       zel-links list FILE\n"
    "Edits the bridge's link file (ZELBridge.dat) as its window would.\n"
    "\n"
    "  add      add the link LOGIN (the station login ID) to the recorder DEVICE_HOST at\n"
    "           DEVICE_PORT, logging in there as DEVICE_USER. MODEL is the recorder's API:\n"
    "           0 Uniview LAPI, 1 Raysharp web API. Standard input holds the station password\n"
    "           on the first line and the recorder's on the second (never on the command\n"
    "           line, where every user could read them). The file is created when missing.\n"
    "    --station HOST:PORT  the station (127.0.0.1:5610)\n"
    "    --enabled            start the link with the bridge's service (default: disabled)\n"
    "    --replace            replace a link with the same LOGIN instead of refusing\n"
    "  remove   remove the link LOGIN (any letter case)\n"
    "  list     one link a line: login, enabled, station, device, user, model\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Texts hold 1 to 62 characters, as in the bridge's client dialog (a station host up to 127).\n"
    "A login ID is one link whatever its letter case. A file that cannot be read whole is never\n"
    "rewritten; stored passwords this machine cannot open are kept as they are. Neither is the\n"
    "file of a running bridge edited: it would write its own links over the edit when it ends.\n"
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2 wrong command line.\n";

// The client dialog takes at most 62 characters in each text field; the station host, which
// it does not edit, fills its 128-byte field.
constexpr std::size_t kMaxFieldChars = 62;
// One byte of the field is left for the terminator, which gives 127.
constexpr std::size_t kMaxStationHostChars = sizeof(tagZELClientData::szStationAddress) - 1;

// Tells CheckText whether its error may quote the text that was too long.
enum class Shown { kText, kSecret };

// A text for a record field, or the usage error that refuses it; a secret is never repeated.
bool CheckText(std::string_view what, std::string_view text, std::size_t maxChars, std::string& error,
               Shown shown = Shown::kText) {
  // The length is the number of bytes, so a letter that UTF-8 writes in two bytes counts twice.
  // With a limit of 62, a text of 62 bytes passes and one of 63 is refused.
  if (text.empty()) {
    error = std::string(what) + " must not be empty";
    return false;
  }
  if (text.size() > maxChars) {
    error = std::string(what) + (shown == Shown::kText ? " '" + std::string(text) + "'" : std::string()) +
            " is longer than " + std::to_string(maxChars) + " characters";
    return false;
  }
  return true;
}

bool ParsePort(std::string_view what, std::string_view text, uint16_t& port, std::string& error) {
  // The range starts at 1, so port 0 is refused, and ends where uint16_t does, so the cast below
  // keeps the value. On failure port is left as it was.
  auto value = toolcli::ParseUnsigned(text, 1, 65535);
  if (!value) {
    error = toolcli::NumberRangeError(what, text, 1, 65535);
    return false;
  }
  port = static_cast<uint16_t>(*value);
  return true;
}

// The record starts from NewLinkRecord, so whatever the command line does not mention keeps the
// value given there.
struct AddRequest {
  fs::path file;
  tagZELClientData record = NewLinkRecord();
  bool replace = false;
};

// Reads the words after "add" into the request; a usage error names what was wrong.
bool ParseAdd(const toolcli::Subcommand::Operands& operands, AddRequest& request, std::string& error) {
  // Options go into the request as they are met, while the other words are collected and checked
  // afterwards. After a failure the request may be half filled, so the caller must drop it.
  std::vector<std::string_view> values;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const std::string_view arg = operands[i];
    // The empty test must come before front(), which needs at least one character. An empty word
    // is kept as a value so that CheckText can later refuse it by the name of its field.
    if (optionsEnded || arg.empty() || arg.front() != '-' || arg == "-") {
      values.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--enabled") {
      request.record.wEnabled = 1;
    } else if (arg == "--replace") {
      request.replace = true;
    } else if (arg == "--station") {
      // The comma makes this one statement: error is assigned first, then false is returned. The
      // same form is used for the other errors below.
      if (i + 1 >= operands.size()) return error = "--station needs HOST:PORT", false;
      // Steps over the next word, so the loop does not see it again as a value.
      const std::string_view station = operands[++i];
      // The last colon separates the port, so a host may hold colons itself: [::1]:5610 gives the
      // host [::1] and the port 5610.
      const auto colon = station.rfind(':');
      if (colon == std::string_view::npos) return error = "--station '" + std::string(station) + "' is not HOST:PORT", false;
      if (!CheckText("the station host", station.substr(0, colon), kMaxStationHostChars, error) ||
          !ParsePort("the station port", station.substr(colon + 1), request.record.wStationPort, error)) {
        return false;
      }
      // The host is written only after both halves passed, while ParsePort has already stored the
      // port in the record.
      SetFieldText(request.record.szStationAddress, station.substr(0, colon));
    } else {
      return error = "unknown option '" + std::string(arg) + "'", false;
    }
  }
  // Guards the fixed indexes below. A --station option and its argument are not among these
  // values.
  if (values.size() != 6) {
    return error = "add takes FILE LOGIN DEVICE_HOST DEVICE_PORT DEVICE_USER MODEL", false;
  }
  tagZELClientData& record = request.record;
  request.file = values[0];
  if (!CheckText("LOGIN", values[1], kMaxFieldChars, error) ||
      !CheckText("DEVICE_HOST", values[2], kMaxFieldChars, error) ||
      !ParsePort("DEVICE_PORT", values[3], record.wDevicePort, error) ||
      !CheckText("DEVICE_USER", values[4], kMaxFieldChars, error)) {
    return false;
  }
  // Compared as text, so other spellings of the same number, such as 00 or 0x1, are refused.
  if (values[5] != "0" && values[5] != "1") {
    return error = "MODEL '" + std::string(values[5]) + "' is neither 0 (Uniview LAPI) nor 1 (Raysharp web API)",
           false;
  }
  // The texts are copied once all the checks have passed, so each is known to be within the limit
  // its field was checked against.
  SetFieldText(record.szStationLoginId, values[1]);
  SetFieldText(record.szDeviceAddress, values[2]);
  SetFieldText(record.szDeviceLoginId, values[4]);
  record.nModel = values[5] == "1" ? kModelRaysharp : kModelUniview;
  return true;
}

// The two passwords from standard input, station first; a line may end in CR LF.
bool ReadPasswords(tagZELClientData& record, std::string& error) {
  std::string lines[2];
  for (auto& line : lines) {
    // getline drops the line feed, and a second line that ends the input without one still counts.
    // Input that ends before two lines were read is an error.
    if (!std::getline(std::cin, line)) return error = "two passwords expected on standard input, one a line", false;
    // Without this, a password from a file with CR LF line ends would carry the CR into the
    // record.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // The checks stop at the first failure, so when both passwords are wrong the error speaks of the
  // station's.
  const bool ok = CheckText("the station password", lines[0], kMaxFieldChars, error, Shown::kSecret) &&
                  CheckText("the recorder password", lines[1], kMaxFieldChars, error, Shown::kSecret);
  if (ok) {
    SetFieldText(record.szStationPassword, lines[0]);
    SetFieldText(record.szDevicePassword, lines[1]);
  }
  // Overwrites both lines whether or not the checks passed, which is why their result is kept in
  // ok instead of being returned at once.
  for (auto& line : lines) std::fill(line.begin(), line.end(), '\0');
  return ok;
}

// The links of the file when every one of them could be read; otherwise why not. Passwords
// this machine cannot open are read as empty; the save writes them back as they were stored.
bool ReadWhole(const fs::path& file, bool missingIsEmpty, std::vector<tagZELClientData>& records,
               std::string& error) {
  // On success without any links, records is left as the caller passed it, so callers pass an
  // empty vector.
  LinkStoreReading reading = ReadLinkStore(file);
  switch (reading.state) {
    case LinkStoreState::kMissing:
      // Add starts a new file this way, whereas Remove has nothing to work on and gets the error
      // below.
      if (missingIsEmpty) return true;
      return error = file.string() + ": " + std::strerror(ENOENT), false;
    case LinkStoreState::kEmpty:
      return true;
    case LinkStoreState::kUnreadable:
      return error = file.string() + " cannot be read: " + reading.reason + "; it is left as it is", false;
    case LinkStoreState::kCut:
      // Some links may have been read, but saving only those would drop the rest for good, so the
      // edit ends here. List, which does not write, still shows them.
      return error = file.string() + " is damaged, " + reading.reason + "; it is left as it is", false;
    case LinkStoreState::kRead:
      break;
  }
  records = std::move(reading.records);
  return true;
}

// Creates the file's folder when asked and takes the file's lock; a bridge on the file refuses.
bool BeginEdit(const fs::path& file, bool createFolder, LinkFileLock& lock, std::string& error) {
  // The folder has to exist before the lock is taken, because Acquire names its mutex after the
  // folder's device and inode.
  const fs::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  if (createFolder && !fs::exists(folder, ec) && !fs::create_directories(folder, ec)) {
    return error = "cannot create the folder " + folder.string() + ": " + ec.message(), false;
  }
  switch (lock.Acquire(file, error)) {
    case LinkFileLock::Result::kHeld:
      return true;
    case LinkFileLock::Result::kBridgeRuns:
      error = "a bridge is running on " + file.string() +
              "; stop it first, or it writes its own links over this edit when it ends";
      return false;
    case LinkFileLock::Result::kFailed:
      // Acquire has already filled error, so it is passed on unchanged.
      break;
  }
  return false;
}

int Save(const fs::path& file, const RecordMap& records) {
  // Writes the whole set of links, not just the changed one. Callers must therefore have loaded
  // every link through ReadWhole and still hold the lock.
  const LinkStoreSaveResult saved = SaveLinkStore(file, RecordsOf(records));
  return saved.ok ? toolcli::kExitOk : toolcli::Failure(kProgram, saved.error);
}

int Add(const toolcli::Subcommand::Operands& operands) {
  AddRequest request;
  std::string error;
  // The command line is checked before standard input is read, and both before the lock is taken.
  // So a mistake leaves the disk alone, and nobody else's edit waits while passwords are being
  // typed.
  if (!ParseAdd(operands, request, error)) return toolcli::UsageError(kProgram, error);
  if (!ReadPasswords(request.record, error)) return toolcli::UsageError(kProgram, error);

  // Declared here so that it lives until the return, after Save has finished. In a smaller scope,
  // another edit could slip in between reading and saving.
  LinkFileLock lock;
  std::vector<tagZELClientData> loaded;
  // The order matters: the file is read only once the lock is held, so the links loaded are those
  // the previous edit left.
  if (!BeginEdit(request.file, true, lock, error) || !ReadWhole(request.file, true, loaded, error)) {
    return toolcli::Failure(kProgram, error);
  }
  RecordMap records;
  InsertLoadedRecords(records, std::move(loaded));
  const std::string key = RecordKey(request.record);
  // The key ignores letter case, so Cam1 is found when cam1 is added. The error shows the login as
  // the file has it.
  if (auto existing = records.find(key); existing != records.end() && !request.replace) {
    return toolcli::Failure(kProgram, "a link with login ID " + FieldText(existing->second->szStationLoginId) +
                                          " already exists in " + request.file.string() +
                                          "; remove it first or add with --replace");
  }
  // With --replace the old record is replaced as a whole, not merged: passwords, station and
  // enabled state all come from this command.
  records[key] = std::make_unique<tagZELClientData>(request.record);
  return Save(request.file, records);
}

int Remove(const fs::path& file, std::string_view login) {
  LinkFileLock lock;
  std::vector<tagZELClientData> loaded;
  std::string error;
  // The two false arguments mean that a missing folder is not created and a missing file is an
  // error, since there would be no link to remove.
  if (!BeginEdit(file, false, lock, error) || !ReadWhole(file, false, loaded, error)) {
    return toolcli::Failure(kProgram, error);
  }
  RecordMap records;
  InsertLoadedRecords(records, std::move(loaded));
  // The map is keyed in lower case, so the typed login must be lowered as well. When nothing was
  // erased the function returns before Save, and the file is not rewritten.
  if (records.erase(LowerKey(login)) == 0) {
    return toolcli::Failure(kProgram, "no link with login ID " + std::string(login) + " in " + file.string());
  }
  return Save(file, records);
}

// Takes no lock because it changes nothing, so it also works while a bridge runs.
int List(const fs::path& file) {
  const LinkStoreReading reading = ReadLinkStore(file);
  switch (reading.state) {
    case LinkStoreState::kMissing:
      return toolcli::Failure(kProgram, file.string() + ": " + std::strerror(ENOENT));
    case LinkStoreState::kUnreadable:
      return toolcli::Failure(kProgram, file.string() + " cannot be read: " + reading.reason);
    // An empty file prints nothing and succeeds. A cut one goes on to print the links that could
    // be read.
    case LinkStoreState::kEmpty:
    case LinkStoreState::kRead:
    case LinkStoreState::kCut:
      break;
  }
  for (const auto& r : reading.records) {
    // Neither password is printed, nor is there any sign of whether one is set.
    std::printf("%s enabled=%d station=%s:%u device=%s:%u user=%s model=%d\n",
                FieldText(r.szStationLoginId).c_str(), r.wEnabled, FieldText(r.szStationAddress).c_str(),
                r.wStationPort, FieldText(r.szDeviceAddress).c_str(), r.wDevicePort,
                FieldText(r.szDeviceLoginId).c_str(), r.nModel);
  }
  // Comes after the loop, so the readable links are already printed when the damage is reported
  // and the status becomes 1.
  if (reading.state == LinkStoreState::kCut) {
    return toolcli::Failure(kProgram, file.string() + " is damaged, " + reading.reason);
  }
  return toolcli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = toolcli::AnswerStandardOption(argc, argv, kProgram, kHelp)) return *answered;
  using Operands = toolcli::Subcommand::Operands;
  // Remove and list rely on the counts given here when they index their operands. Add checks its
  // own, because options change how many words it gets.
  const toolcli::Subcommand commands[] = {
      {"add", toolcli::Subcommand::kAnyOperands, "", Add},
      {"remove", 2, "FILE LOGIN", [](const Operands& operands) { return Remove(operands[0], operands[1]); }},
      {"list", 1, "FILE", [](const Operands& operands) { return List(operands[0]); }},
  };
  return toolcli::RunSubcommand(kProgram, argc, argv, commands);
}
