#pragma once
// CopyFolder: the copy of one archive part over its folder. Its files were staged beside their
// targets when the payload was unpacked (payload_staging.h), flushed and journalled; here each
// takes its target's name in one rename, in name order, so a reader (or a running
// program) sees the old file or the new one, never a torn one. A replaced file keeps its
// permission bits (a read-only file stays read-only) and its owner; a new file takes the
// bits it was packed with; both take the packed time stamp. The old version stays under a
// second name until the run ends, so a failure puts it back.
//
// Runs on the patch run's thread.

#include <filesystem>
#include <optional>

#include "refitter/file_fault.h"
#include "refitter/payload_staging.h"

namespace refitter {

class InstallTransaction;

// Nothing, or the first failure; the copy stops there.
[[nodiscard]] std::optional<FileFault> CopyFolder(const StagedPart& part, InstallTransaction& changes);

}  // namespace refitter
