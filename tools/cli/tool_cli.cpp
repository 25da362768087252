/*
 * Answers the standard options, reads numbers and option values strictly and dispatches
 * subcommands for command-line tools. AnswerStandardOption yields the exit status to end with, or
 * nothing when the tool should carry on. OptionReader fetches the word after an option and passes
 * it to ParseUnsigned or ParseSigned, turning a refusal into a NumberRangeError text for the
 * caller to report. The parsers and the reader print nothing themselves, while the functions that
 * print return an exit status, so a tool can return their result directly.
 */
#include "tools/cli/tool_cli.h"

#include <cstdio>
#include <limits>

namespace toolcli {

namespace {

enum class StandardOption { kNone, kHelp, kVersion };

StandardOption FindStandardOption(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // In "tool -- --help" the last word is an operand, so the search ends here. Before a "--", a
    // matching word counts even where it stands as another option's value.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return StandardOption::kHelp;
    if (arg == "--version") return StandardOption::kVersion;
  }
  return StandardOption::kNone;
}

int PrintHelp(std::string_view help) {
  std::fwrite(help.data(), 1, help.size(), stdout);
  return kExitOk;
}

int PrintVersion(std::string_view program) {
  // A string_view need not end in a NUL, so its length goes in as the precision of %.*s.
  std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), QB_PROJECT_VERSION);
  return kExitOk;
}

}  // namespace

std::optional<int> AnswerStandardOption(int argc, const char* const* argv, std::string_view program,
                                        std::string_view help) {
  switch (FindStandardOption(argc, argv)) {
    case StandardOption::kHelp:
      return PrintHelp(help);
    case StandardOption::kVersion:
      return PrintVersion(program);
    case StandardOption::kNone:
      break;
  }
  return std::nullopt;
}

int UsageError(std::string_view program, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help' for more information.\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(what.size()),
               what.data(), static_cast<int>(program.size()), program.data());
  return kExitUsage;
}

int Failure(std::string_view program, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(what.size()), what.data());
  return kExitFailure;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t min, uint64_t max,
                                      bool allowHex) {
  unsigned base = 10;
  // At least one character must follow the prefix: a bare "0x" stays decimal and is refused at the
  // x. "0x1F" becomes 1 * 16 + 15 = 31.
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the largest uint64_t and
    // passes; a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseSigned(std::string_view text, int64_t min, int64_t max) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // 2^63, the magnitude of the smallest int64_t. It is one more than the largest int64_t, so the
  // check below accepts it just with a minus sign.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  auto magnitude = ParseUnsigned(text, 0, kLimit);
  if (!magnitude || (!negative && *magnitude == kLimit)) return std::nullopt;
  // Negates in unsigned arithmetic, where 0 - 2^63 wraps to 2^63 and converts to the smallest
  // int64_t; negating a signed value could not reach it without overflow.
  const int64_t value = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string NumberRangeError(std::string_view what, std::string_view text, int64_t min,
                             uint64_t max) {
  return std::string(what) + ": '" + std::string(text) + "' is not a number from " +
         std::to_string(min) + " to " + std::to_string(max);
}

// On success index stands on the value, so the caller's own loop step moves on to the next option.
// When the value is missing, index stays on the option.
const char* OptionReader::Value(int& index, std::string& error) const {
  if (index + 1 >= m_argc) {
    error = std::string(m_argv[index]) + " needs a value";
    return nullptr;
  }
  return m_argv[++index];
}

std::optional<uint64_t> OptionReader::Unsigned(int& index, uint64_t min, uint64_t max,
                                               std::string& error) const {
  // Kept before Value moves index, so that the error names the option and not its value.
  const char* option = m_argv[index];
  const char* text = Value(index, error);
  if (text == nullptr) return std::nullopt;
  auto value = ParseUnsigned(text, min, max);
  if (!value) error = NumberRangeError(option, text, static_cast<int64_t>(min), max);
  return value;
}

std::optional<int64_t> OptionReader::Signed(int& index, int64_t min, int64_t max,
                                            std::string& error) const {
  const char* option = m_argv[index];
  const char* text = Value(index, error);
  if (text == nullptr) return std::nullopt;
  auto value = ParseSigned(text, min, max);
  if (!value) error = NumberRangeError(option, text, min, static_cast<uint64_t>(max));
  return value;
}

int RunSubcommand(std::string_view program, int argc, const char* const* argv,
                  std::span<const Subcommand> commands) {
  std::string names;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Joins three names a, b and c as "a, b or c"; a single name stands alone.
    if (i > 0) names += i + 1 == commands.size() ? " or " : ", ";
    names += commands[i].name;
  }
  if (argc < 2) return UsageError(program, "a command is needed: " + names);
  const std::string_view name = argv[1];
  for (const Subcommand& command : commands) {
    if (command.name != name) continue;
    const Subcommand::Operands operands(argv + 2, argv + argc);
    // kAnyOperands is -1, so it has to be ruled out before the cast to an unsigned size. The
    // operands are views into argv and stay valid while the command runs.
    if (command.operands != Subcommand::kAnyOperands &&
        operands.size() != static_cast<std::size_t>(command.operands)) {
      return UsageError(program, std::string(name) + " takes " + std::string(command.operandNames));
    }
    return command.run(operands);
  }
  return UsageError(program, "unknown command '" + std::string(name) + "' (commands: " + names + ")");
}

}  // namespace toolcli
