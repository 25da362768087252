/*
 * Reads the process's arguments in two ways: joined into one text and searched for the word that
 * asks for the service, or matched as a single administrator's option. It also builds the help
 * text, placing each command's own usage lines between the fixed parts. The functions keep no
 * state and work only on what is passed in.
 */
#include "bridge/shell/command_line.h"

#include "bridge/shell/bridge_commands.h"

bool CommandLineAsksForService(std::string_view argumentText, std::string_view wholeCommandLine) {
  // With no argument, a program path such as "/opt/Service/zelbridge" is searched and does match;
  // with "-h", two characters long, only the argument is searched.
  std::string_view searched = argumentText.size() < 2 ? wholeCommandLine : argumentText;
  return searched.find("Service") != std::string_view::npos;
}

std::string ArgumentText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

std::string WholeCommandLine(int argc, const char* const* argv) {
  std::string text = argc > 0 ? argv[0] : "";
  std::string arguments = ArgumentText(argc, argv);
  if (!arguments.empty()) text += ' ' + arguments;
  return text;
}

BridgeOption ParseBridgeOption(int argc, const char* const* argv) {
  // argv[0] counts too, so 2 means exactly one argument; "--check" followed by another argument
  // gives kNone.
  if (argc != 2) return BridgeOption::kNone;
  const std::string_view option = argv[1];
  if (option == "--help" || option == "-h") return BridgeOption::kHelp;
  if (option == "--version") return BridgeOption::kVersion;
  if (option == "--check") return BridgeOption::kCheck;
  return BridgeOption::kNone;
}

std::string BridgeUsage(std::span<const BridgeCommand> commands) {
  std::string usage =
      "Usage: zelbridge Service      run the bridge (the station software starts it so)\n"
      "       zelbridge --check      check the link file, the settings files, the language file\n"
      "                              and the account database; report each problem with its file\n"
      "                              and exit 1 when there is any (nothing is changed); it lists\n"
      "                              the pinned keys and secret files others may read\n";
  for (const BridgeCommand& command : commands) {
    // Each line of a command's usage, aligned under the others.
    std::string_view text = command.usage;
    // A closing newline adds no blank line: after the last line the rest is empty and the loop
    // ends.
    while (!text.empty()) {
      const size_t end = text.find('\n');
      usage += "       ";
      usage += text.substr(0, end);
      usage += '\n';
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
  }
  usage +=
      "       zelbridge --version    print the version\n"
      "       zelbridge --help       print this text\n"
      "Any other command line asks a running bridge to show its window, and ends.\n"
      "Environment: QB_ROOT, QB_INSTALL_DIR, QB_NAMESPACE, QB_LANGID, QB_FIREWALL, QT_QPA_PLATFORM.\n";
  return usage;
}
