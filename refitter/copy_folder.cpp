/*
 * Takes the part's files in their stored order and moves each through the transaction; at the
 * first fault the later files remain only staged.
 */
#include "refitter/copy_folder.h"

#include "refitter/install_transaction.h"
#include "refitter/refit_trace.h"

namespace refitter {

std::optional<FileFault> CopyFolder(const StagedPart& part, InstallTransaction& changes) {
  for (const StagedFile& file : part.files) {
    Trace("copy %s to %s", file.entry.c_str(), changes.Target(file.target).c_str());
    if (auto fault = changes.PutInPlace(file.target)) return fault;
  }
  return std::nullopt;
}

}  // namespace refitter
