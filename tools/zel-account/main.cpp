// zel-account: the station software's account database, for tests, the demo and people.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/tool_cli.h"
#include "tools/zel-account/account_store.h"

namespace {

// Prefixes the errors and answers the version option, so it is handed to each toolcli call that
// prints something.
constexpr char kProgram[] = "zel-account";

constexpr char kHelp[] =
    "Usage: zel-account add [--replace] DATABASE GUID NAME FLAGS\n"
    "       zel-account remove DATABASE GUID\n"
    "       zel-account list DATABASE\n"
    "The station's user accounts (ZELAccount.mdb), which the bridge reads for the rights of\n"
    "the user logged in at the station.\n"
    "\n"
    "  add        add a user; the database is created when it is missing. A GUID already\n"
    "             there (in any letter case) is refused unless --replace is given\n"
    "  remove     remove the user with GUID\n"
    "  list       one user a line: GUID, flags, name\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "GUID is written as the station writes BridgehID: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}\n"
    "with hexadecimal digits. FLAGS (0 to 255, decimal or 0x hexadecimal) are the rights:\n"
    "0x02 may configure links, 0x04 may stop links and the bridge.\n"
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2 wrong command line.\n";

// StationUser keeps the flags in one byte. With this ceiling the cast in Add loses nothing: 255
// fits, and 256 is refused rather than stored as 0.
constexpr uint64_t kMaxFlags = 0xFF;

// "{8-4-4-4-12}" in hexadecimal digits of either case.
bool IsGuidText(std::string_view text) {
  // Each x stands for one hexadecimal digit, and the braces and hyphens must match as they are.
  // The shape is 38 characters long, and the length is compared first so that one index serves
  // both texts.
  constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kShape[i] != 'x') {
      if (c != kShape[i]) return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string GuidError(std::string_view text) {
  return "GUID '" + std::string(text) + "' is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
}

std::string FlagsText(uint8_t flags) {
  // Two digits, the 0x and the terminator take 5 of the 8 bytes, as no uint8_t needs more than two
  // digits: 6 gives 0x06 and 255 gives 0xff.
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02x", flags);
  return text;
}

// remove and list work on a database that is there; say so rather than let it be created.
bool DatabaseIsThere(const std::filesystem::path& database, std::string& error) {
  // Only asks whether something is at the path. Whether it is a usable database shows when the
  // store opens it.
  struct stat info {};
  if (::stat(database.c_str(), &info) != 0) {
    error = database.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Sorts its own words into options and values, so --replace may stand before, between or after the
// four values. Wrong input ends in a usage error before the database is touched.
int Add(const toolcli::Subcommand::Operands& operands) {
  bool replace = false;
  bool optionsEnded = false;
  std::vector<std::string_view> values;
  for (const std::string_view arg : operands) {
    // After "--" each word is a value, which is the way to give a NAME that begins with a hyphen.
    if (optionsEnded) {
      values.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      // A lone "-" has size 1 and so counts as a value, not as an unknown option.
      return toolcli::UsageError(kProgram, "unknown option '" + std::string(arg) + "'");
    } else {
      values.push_back(arg);
    }
  }
  // Must come before the values are indexed below, since the loop accepts however many words there
  // are.
  if (values.size() != 4) return toolcli::UsageError(kProgram, "add takes DATABASE GUID NAME FLAGS");
  const std::filesystem::path database(values[0]);
  if (!IsGuidText(values[1])) return toolcli::UsageError(kProgram, GuidError(values[1]));
  if (values[2].empty()) return toolcli::UsageError(kProgram, "NAME must not be empty");
  const auto flags = toolcli::ParseUnsigned(values[3], 0, kMaxFlags, true);
  if (!flags) return toolcli::UsageError(kProgram, toolcli::NumberRangeError("FLAGS", values[3], 0, kMaxFlags));
  const StationUser user{std::string(values[1]), std::string(values[2]), static_cast<uint8_t>(*flags)};

  std::string error;
  if (replace) return AddUser(database, user, error) ? toolcli::kExitOk : toolcli::Failure(kProgram, error);
  StationUser existing;
  // Without --replace the lookup and the insertion are one call to the store, so this function
  // needs no separate search first.
  switch (AddNewUser(database, user, existing, error)) {
    case AddNewUserResult::kAdded:
      return toolcli::kExitOk;
    // The message shows the stored user, whose GUID may differ from the typed one in letter case,
    // so that people see what --replace would overwrite.
    case AddNewUserResult::kExists:
      return toolcli::Failure(kProgram, "a user with GUID " + existing.guid + " already exists (" +
                                            existing.name + ", flags " + FlagsText(existing.flags) +
                                            "); remove it first or add with --replace");
    case AddNewUserResult::kFailed:
      break;
  }
  return toolcli::Failure(kProgram, database.string() + ": " + error);
}

// The GUID goes to the store as typed, without the shape check that Add makes.
int Remove(const std::filesystem::path& database, std::string_view guid) {
  std::string error;
  if (!DatabaseIsThere(database, error)) return toolcli::Failure(kProgram, error);
  bool removed = false;
  if (!RemoveUser(database, std::string(guid), removed, error)) {
    return toolcli::Failure(kProgram, database.string() + ": " + error);
  }
  // The database call itself succeeded here, but a GUID that matched nobody still gives exit
  // status 1, so a script can tell it from a removal.
  if (!removed) return toolcli::Failure(kProgram, "no user with GUID " + std::string(guid) + " in " + database.string());
  return toolcli::kExitOk;
}

int List(const std::filesystem::path& database) {
  std::string error;
  if (!DatabaseIsThere(database, error)) return toolcli::Failure(kProgram, error);
  std::vector<StationUser> users;
  if (!ListUsers(database, users, error)) return toolcli::Failure(kProgram, database.string() + ": " + error);
  for (const auto& user : users) {
    // The name comes last because it may hold spaces. A reader can split off the GUID and the
    // flags at the first two spaces and take the rest as the name.
    std::printf("%s %s %s\n", user.guid.c_str(), FlagsText(user.flags).c_str(), user.name.c_str());
  }
  return toolcli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are answered before a subcommand is looked for. An empty result means neither
  // was asked for.
  if (auto answered = toolcli::AnswerStandardOption(argc, argv, kProgram, kHelp)) return *answered;
  using Operands = toolcli::Subcommand::Operands;
  // The operand counts for remove and list are what lets their lambdas index without a check, so a
  // count and its lambda must change together. Add takes any number because its options make the
  // count vary.
  const toolcli::Subcommand commands[] = {
      {"add", toolcli::Subcommand::kAnyOperands, "", Add},
      {"remove", 2, "DATABASE GUID", [](const Operands& operands) { return Remove(operands[0], operands[1]); }},
      {"list", 1, "DATABASE", [](const Operands& operands) { return List(operands[0]); }},
  };
  return toolcli::RunSubcommand(kProgram, argc, argv, commands);
}
