#include "bridge/shell/command_line.h"

bool CommandLineAsksForService(std::string_view argumentText, std::string_view wholeCommandLine) {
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
