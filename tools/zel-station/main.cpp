// zel-station: a monitoring-station stand-in for tests and demonstrations. See README.md.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/cli/tool_cli.h"
#include "tools/zel-station/accounts.h"
#include "tools/zel-station/json_lines.h"
#include "tools/zel-station/station_server.h"

namespace {

constexpr char kProgram[] = "zel-station";

// The option names and the key size range are repeated here by hand, so a change to ParseOptions,
// kMinKeyBits or kMaxKeyBits needs the same change in this text.
constexpr char kHelp[] =
    "Usage: zel-station [OPTION]...\n"
    "A monitoring-station stand-in: accepts bridge links, answers their hello and login and\n"
    "writes one JSON line for each message it receives.\n"
    "\n"
    "  --listen ADDR              address to listen on (127.0.0.1)\n"
    "  --port N                   port to listen on, 0 for a free one (5610)\n"
    "  --protocol-version N       protocol version in the hello reply (8)\n"
    "  --hello-status N           status in the hello reply (0)\n"
    "  --silent                   never answer the hello (the bridge then logs in plain)\n"
    "  --key FILE                 RSA private key (PEM); generated and written there if missing\n"
    "  --key-bits N               size of a generated key, 2048 to 16384 (3072)\n"
    "  --accounts FILE            accounts to check logins against (without: every login is accepted)\n"
    "  --login-result N           answer every login with N instead of checking\n"
    "  --echo-keepalives          answer the bridge's keepalives with one of its own\n"
    "  --quiet                    count received messages instead of writing a line for each\n"
    "  --log FILE                 append every output line to FILE as well\n"
    "  --hash-password USER       read a password from standard input, print an accounts line\n"
    "  -h, --help                 show this help and exit\n"
    "      --version              show the version and exit\n"
    "\n"
    "Commands are read from standard input, one per line (see tools/zel-station/README.md).\n"
    "Ends on SIGINT, SIGTERM or the quit command. Exit status: 0 after a normal end, 1 when\n"
    "it cannot start, 2 for a wrong command line.\n";

constexpr uint64_t kMinKeyBits = 2048;
constexpr uint64_t kMaxKeyBits = 16384;

// Reads one line from standard input and prints it as an accounts line that Accounts::Load can
// read. The prompt goes to stderr, so standard output can be redirected straight into an accounts
// file.
int HashPasswordLine(const std::string& user) {
  std::string password;
  termios saved{};
  // True only if the current settings were also read, because they are what gets restored
  // afterwards. Piped input takes the other path, with no prompt and no change of echo.
  bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::fputs("password: ", stderr);
  }
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's own Enter was not echoed, so the cursor is still on the prompt line.
    std::fputs("\n", stderr);
  }
  std::string hash = station::HashPassword(password);
  std::fill(password.begin(), password.end(), '\0');
  if (hash.empty()) return toolcli::Failure(kProgram, "cannot hash the password");
  // The 1 marks the new account as enabled.
  std::printf("%s 1 %s\n", user.c_str(), hash.c_str());
  return 0;
}

// Fills options from the command line; an error names what was wrong.
bool ParseOptions(int argc, char** argv, station::StationOptions& options, std::string& logFile,
                  std::optional<std::string>& hashUser, std::string& error) {
  const toolcli::OptionReader reader(argc, argv);
  // Options are applied in order, so a repeated one overwrites the earlier value. Parsing stops at
  // the first error, with the options before it already stored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen") {
      const char* host = reader.Value(i, error);
      if (host == nullptr) return false;
      // The comma operator sets the error text first and then returns false.
      if (*host == '\0') return error = "--listen needs an address", false;
      options.listenHost = host;
    } else if (arg == "--port") {
      // The range given here is what makes the narrowing cast below lossless; the same holds for
      // the other numeric options.
      auto port = reader.Unsigned(i, 0, 65535, error);
      if (!port) return false;
      options.port = static_cast<uint16_t>(*port);
    } else if (arg == "--protocol-version") {
      auto version = reader.Unsigned(i, 0, UINT32_MAX, error);
      if (!version) return false;
      options.version = static_cast<uint32_t>(*version);
    } else if (arg == "--hello-status") {
      auto status = reader.Unsigned(i, 0, UINT32_MAX, error);
      if (!status) return false;
      options.helloStatus = static_cast<uint32_t>(*status);
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--key") {
      const char* file = reader.Value(i, error);
      if (file == nullptr) return false;
      options.keyFile = file;
    } else if (arg == "--key-bits") {
      auto bits = reader.Unsigned(i, kMinKeyBits, kMaxKeyBits, error);
      if (!bits) return false;
      options.keyBits = static_cast<unsigned>(*bits);
    } else if (arg == "--accounts") {
      const char* file = reader.Value(i, error);
      if (file == nullptr) return false;
      options.accountsFile = file;
    } else if (arg == "--login-result") {
      // Read as signed, unlike the hello status, because login results are int32_t and may be
      // negative.
      auto result = reader.Signed(i, INT32_MIN, INT32_MAX, error);
      if (!result) return false;
      options.loginResult = static_cast<int32_t>(*result);
    } else if (arg == "--echo-keepalives") {
      options.echoKeepalives = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--log") {
      const char* file = reader.Value(i, error);
      if (file == nullptr) return false;
      logFile = file;
    } else if (arg == "--hash-password") {
      const char* user = reader.Value(i, error);
      if (user == nullptr) return false;
      // Being set at all selects the hashing mode in main, whatever the other options say.
      hashUser = user;
    } else {
      return error = "unknown option '" + std::string(arg) + "'", false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before ParseOptions, which does not know --help or --version and would reject them
  // as unknown options.
  if (auto answered = toolcli::AnswerStandardOption(argc, argv, kProgram, kHelp)) return *answered;
  station::StationOptions options;
  std::string logFile;
  std::optional<std::string> hashUser;
  std::string error;
  if (!ParseOptions(argc, argv, options, logFile, hashUser, error)) {
    return toolcli::UsageError(kProgram, error);
  }
  // Leaves before any signal is blocked or the server is created, so hashing a password opens no
  // port and no log.
  if (hashUser) return HashPasswordLine(*hashUser);

  // Standard input closing must not end a station running in the background; signals do.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the signal mask of the thread that creates them, so this must precede the
  // server and the command reader. If a thread had these signals unblocked, the default action
  // could end the process there, and sigwait below would not get to run Stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the server, which is given a reference to it, and so destroyed after it when a
  // failed start returns.
  station::JsonLines out;
  if (!logFile.empty() && !out.OpenLog(logFile)) {
    return toolcli::Failure(kProgram, "cannot open " + logFile + ": " + std::strerror(errno));
  }
  station::StationServer server(options, out);
  // A failed start returns normally; the command thread does not exist yet, so nothing is left
  // running.
  if (!server.Start(error)) return toolcli::Failure(kProgram, error);

  // Feeds standard input to the server line by line. When Command returns false, the process sends
  // itself SIGTERM, so a command that ends the station takes the same path through sigwait and
  // Stop as an outside signal. At end of input the loop just finishes and the station keeps
  // running.
  std::thread commands([&server] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!server.Command(line)) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
  // Joining could hang, since getline may wait for input that never comes.
  commands.detach();
  int received = 0;
  // The main thread rests here until SIGINT or SIGTERM arrives; which one it was makes no
  // difference.
  sigwait(&stopSignals, &received);
  server.Stop();
  // _Exit does not flush stdio buffers, so anything still held for standard output would be lost
  // without this.
  std::fflush(stdout);
  // The command reader may still be blocked on standard input; leave without unwinding it.
  std::_Exit(0);
}
