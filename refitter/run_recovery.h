#pragma once
// The start of every run, once the run lock is taken and before the version check: a journal
// in the work folder means an earlier run was killed (or lost its power) before it ended. That
// run is finished when it had staged every file, and undone otherwise, whatever patch this run
// is; the trace says which and how much. The result log is this run's as always.
//
// Run on the patch run's thread, under the run lock.

#include <filesystem>
#include <optional>

#include "refitter/file_fault.h"

namespace refitter {

// Nothing when the installation is whole (no journal, or the interrupted run finished or
// undone and its journal removed). A fault when it could not be made whole; the journal is
// then kept, so the next run tries again.
[[nodiscard]] std::optional<FileFault> RecoverInterruptedRun(const std::filesystem::path& workFolder);

}  // namespace refitter
