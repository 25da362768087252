// zel-account: the station software's account database, for tests, the demo and people.
//
//   zel-account add DATABASE GUID NAME FLAGS    FLAGS in decimal or 0x hexadecimal;
//                                               0x02 may configure links, 0x04 may stop
//   zel-account remove DATABASE GUID
//   zel-account list DATABASE                   one user a line: GUID, flags, name

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tools/zel-account/account_store.h"

namespace {

int Usage() {
  std::fputs(
      "usage: zel-account add DATABASE GUID NAME FLAGS\n"
      "       zel-account remove DATABASE GUID\n"
      "       zel-account list DATABASE\n",
      stderr);
  return 2;
}

bool ParseFlags(const char* text, uint8_t& flags) {
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > 0xFF) return false;
  flags = static_cast<uint8_t>(value);
  return true;
}

int Failed(const std::string& error) {
  std::fprintf(stderr, "zel-account: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view command = argv[1];
  const std::filesystem::path database = argv[2];
  std::string error;
  if (command == "add" && argc == 6) {
    StationUser user{argv[3], argv[4], 0};
    if (user.guid.empty() || !ParseFlags(argv[5], user.flags)) return Usage();
    return AddUser(database, user, error) ? 0 : Failed(error);
  }
  if (command == "remove" && argc == 4) {
    bool removed = false;
    if (!RemoveUser(database, argv[3], removed, error)) return Failed(error);
    if (!removed) return Failed(std::string("no user ") + argv[3]);
    return 0;
  }
  if (command == "list" && argc == 3) {
    std::vector<StationUser> users;
    if (!ListUsers(database, users, error)) return Failed(error);
    for (const auto& user : users) {
      std::printf("%s 0x%02x %s\n", user.guid.c_str(), user.flags, user.name.c_str());
    }
    return 0;
  }
  return Usage();
}
