#pragma once
// The command-line conventions every tool of the project follows, as Linux tools do:
// --help and --version print on standard output and end with status 0; a usage error names
// what was wrong, points at --help and ends with status 2; a failure of the work itself says
// why and ends with status 1. Numbers are read strictly: no sign where none is allowed, no
// trailing text, no value outside the range the option takes.
//
// Threads: plain functions for a tool's main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace toolcli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Answers --help or -h (the help text) and --version on standard output when one of them stands
// among the arguments before a "--" (the first wins): the exit status then, nothing otherwise.
[[nodiscard]] std::optional<int> AnswerStandardOption(int argc, const char* const* argv, std::string_view program,
                                                      std::string_view help);

// "NAME: WHAT" and a pointer at --help on standard error; returns kExitUsage.
[[nodiscard]] int UsageError(std::string_view program, std::string_view what);
// "NAME: WHAT" on standard error; returns kExitFailure.
[[nodiscard]] int Failure(std::string_view program, std::string_view what);

// A whole unsigned number in [min, max]: decimal, or also 0x hexadecimal when allowHex.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t min, uint64_t max,
                                      bool allowHex = false);
// A whole decimal number in [min, max], with an optional leading '-'.
[[nodiscard]] std::optional<int64_t> ParseSigned(std::string_view text, int64_t min, int64_t max);

// "WHAT: 'TEXT' is not a number from MIN to MAX", the message of a refused number.
std::string NumberRangeError(std::string_view what, std::string_view text, int64_t min,
                             uint64_t max);

// Reads the values of options: at argv[index] stands the option, its value follows. Each call
// advances index past the value; on a missing or refused value it returns nothing and fills
// error with a message that names the option.
class OptionReader {
 public:
  OptionReader(int argc, const char* const* argv) : m_argc(argc), m_argv(argv) {}
  const char* Value(int& index, std::string& error) const;
  std::optional<uint64_t> Unsigned(int& index, uint64_t min, uint64_t max, std::string& error) const;
  [[nodiscard]] std::optional<int64_t> Signed(int& index, int64_t min, int64_t max, std::string& error) const;

 private:
  int m_argc;
  const char* const* m_argv;
};

// One command of a tool ("zel-links add ..."): its name, how many words follow it
// (kAnyOperands: any number, the command checks them) and what runs it with those words.
struct Subcommand {
  static constexpr int kAnyOperands = -1;
  using Operands = std::vector<std::string_view>;

  std::string_view name;
  int operands;
  std::string_view operandNames;  // for the usage error, e.g. "FILE LOGIN"
  std::function<int(const Operands&)> run;
};

// Runs the command named by argv[1] with the words after it; a missing or unknown command or a
// wrong number of words is a usage error that says so.
[[nodiscard]] int RunSubcommand(std::string_view program, int argc, const char* const* argv,
                                std::span<const Subcommand> commands);

}  // namespace toolcli
