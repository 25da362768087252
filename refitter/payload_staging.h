#pragma once
// Unpacking the payload in one pass: the files of the parts (payload_parts.h) are inflated
// straight into staged files beside their targets and checked as they are inflated; everything
// else is unpacked into the work folder. Where two parts or two entries name the same target,
// the one copied last wins, as a copy part after part would have it; the others are only
// checked. The folders a part's tree needs are planned and created as the copy would create
// them: the part's own folder one level, the folders inside it as deep as they go.
//
// Runs on the patch run's thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refitter/payload_archive.h"
#include "refitter/payload_parts.h"
#include "refitter/payload_result.h"

namespace refitter {

class InstallTransaction;

struct StagedFile {
  std::size_t target = 0;  // its number in the transaction
  std::string entry;       // the archive entry it comes from
};

struct StagedPart {
  bool present = false;  // the archive has the part's folder: the copy creates its folder
  std::vector<StagedFile> files;  // in the order of their paths
};

struct StagingOutcome {
  PayloadResult result;
  std::optional<std::size_t> failedPart;  // the part whose folder or file could not be written
};

// Plans every target and folder in changes, begins it, and stages; staged gets one StagedPart
// per part. On a fault the caller rolls changes back.
[[nodiscard]] StagingOutcome StagePayload(CPayloadArchive& archive, const std::string& zipName,
                                          const std::vector<PayloadPart>& parts,
                                          const std::filesystem::path& workFolder, InstallTransaction& changes,
                                          std::vector<StagedPart>& staged);

}  // namespace refitter
