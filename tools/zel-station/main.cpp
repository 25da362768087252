// zel-station: a monitoring-station stand-in for tests and demonstrations. See README.md.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tools/zel-station/accounts.h"
#include "tools/zel-station/json_lines.h"
#include "tools/zel-station/station_server.h"

namespace {

void Usage() {
  std::fputs(
      "usage: zel-station [options]\n"
      "  --listen ADDR          address to listen on (127.0.0.1)\n"
      "  --port N               port to listen on, 0 for a free one (5610)\n"
      "  --version N            protocol version in the hello reply (8)\n"
      "  --hello-status N       status in the hello reply (0)\n"
      "  --silent               never answer the hello (the bridge then logs in plain)\n"
      "  --key FILE             RSA private key (PEM); generated and written there if missing\n"
      "  --key-bits N           size of a generated key (3072)\n"
      "  --accounts FILE        accounts to check logins against (without: every login is accepted)\n"
      "  --login-result N       answer every login with N instead of checking\n"
      "  --echo-keepalives      answer the bridge's keepalives with one of its own\n"
      "  --quiet                count received messages instead of writing a line for each\n"
      "  --log FILE             append every output line to FILE as well\n"
      "  --hash-password USER   read a password from standard input, print an accounts line\n"
      "Commands are read from standard input, one per line (see README.md).\n",
      stderr);
}

int HashPasswordLine(const std::string& user) {
  std::string password;
  termios saved{};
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
    std::fputs("\n", stderr);
  }
  std::string hash = station::HashPassword(password);
  std::fill(password.begin(), password.end(), '\0');
  if (hash.empty()) return 1;
  std::printf("%s 1 %s\n", user.c_str(), hash.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  station::StationOptions options;
  std::string logFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zel-station: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      options.listenHost = value();
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value().c_str()));
    } else if (arg == "--version") {
      options.version = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--hello-status") {
      options.helloStatus = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--key") {
      options.keyFile = value();
    } else if (arg == "--key-bits") {
      options.keyBits = static_cast<unsigned>(std::atoi(value().c_str()));
    } else if (arg == "--accounts") {
      options.accountsFile = value();
    } else if (arg == "--login-result") {
      options.loginResult = std::atoi(value().c_str());
    } else if (arg == "--echo-keepalives") {
      options.echoKeepalives = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--log") {
      logFile = value();
    } else if (arg == "--hash-password") {
      return HashPasswordLine(value());
    } else {
      Usage();
      return arg == "--help" ? 0 : 2;
    }
  }

  // Standard input closing must not end a station running in the background; signals do.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  station::JsonLines out;
  if (!logFile.empty() && !out.OpenLog(logFile)) {
    std::fprintf(stderr, "zel-station: cannot open %s\n", logFile.c_str());
    return 1;
  }
  station::StationServer server(options, out);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "zel-station: %s\n", error.c_str());
    return 1;
  }

  std::thread commands([&server] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!server.Command(line)) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
  commands.detach();
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  std::fflush(stdout);
  // The command reader may still be blocked on standard input; leave without unwinding it.
  std::_Exit(0);
}
