/*
 * Builds the help text's table from a list kept apart from the constants, so a new end code needs
 * a row here too.
 */
#include "refitter/exit_codes.h"

#include <utility>

namespace refitter {

std::string ExitCodeTable() {
  static constexpr std::pair<int, const char*> kMeanings[] = {
      {kEndOk, "updated successfully"},
      {kEndUsage, "the command line was refused; nothing was done"},
      {kEndNotFound, "the product or an extra program of the patch was not found"},
      {kEndVersion, "the installed version is not one this patch accepts"},
      {kEndCopyFailed, "a file could not be written; the installation was put back as it was"},
      {kEndBrokenPatch, "the patch is damaged; nothing was installed"},
      {kEndAnotherRun, "another patch is running; nothing was done"},
      {kEndLogNotWritten, "the result log could not be written (standard error says why)"},
  };
  std::string table;
  // The code is not padded, as in "  0  updated successfully", so the meanings line up only while
  // the codes have one digit.
  for (const auto& [code, meaning] : kMeanings) table += "  " + std::to_string(code) + "  " + meaning + "\n";
  return table;
}

}  // namespace refitter
