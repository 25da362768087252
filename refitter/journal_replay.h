#pragma once
// What the journal's records mean for the installation: the steps that finish a run and the
// steps that undo it, each safe to repeat, so that a run killed while doing them is finished or
// undone by the next. The patch run uses them for its own end, and the next run for a journal
// a killed run left (run_recovery.h).
//
// Run on the patch run's thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "refitter/file_fault.h"
#include "refitter/file_systems.h"
#include "refitter/install_journal.h"

namespace refitter {

struct ReplayCount {
  std::size_t placed = 0;    // staged files that took their target's name
  std::size_t restored = 0;  // old versions put back
  std::size_t removed = 0;   // staged files, new files and new folders removed
  std::size_t edits = 0;     // settings edits made
};

// The staged file of target takes its name. A target it replaces is kept first (a second
// link; renamed aside where the file system has no links) unless a kept version is there
// already.
[[nodiscard]] std::optional<FileFault> PutStagedInPlace(const std::string& target, bool replaces);

// Before a settings file is edited: once per run its old version is kept (or that there was
// none is noted), recorded in the journal and in `journal` first.
[[nodiscard]] std::optional<FileFault> KeepBeforeEdit(const std::string& file, CInstallJournal& journalFile,
                                                      JournalContent& journal);
// One settings edit of the journal's plan, its file kept first.
[[nodiscard]] std::optional<FileFault> MakeEdit(const JournalRecord& edit, CInstallJournal& journalFile,
                                                JournalContent& journal);

// Finishing, from "staged" on: every staged file takes its target's name (a failure there stops
// none of the others), then the settings edits are made. The first fault comes back. The kept
// versions stay, so that a failure can still be undone.
[[nodiscard]] std::optional<FileFault> RollForward(CInstallJournal& journalFile, JournalContent& journal,
                                                   ReplayCount& count);
// Dropping the kept versions once the run is finished, several at a time; one that stays is
// traced. Returns once all are gone.
void DropKeptVersions(const JournalContent& journal);

// Undoing, newest record first: before "staged" only the staged files and new folders go and
// no target is touched; after it every target comes back as it was (a kept version renamed back,
// a new file removed). Returns what could not be put back.
[[nodiscard]] std::vector<FileFault> RollBack(const JournalContent& journal, ReplayCount& count);

// The file systems of every folder whose entries the journal's records change, to be flushed
// once the staged files are written, once they are renamed in, once the run is undone.
CFileSystems ChangedFileSystems(const JournalContent& journal);

}  // namespace refitter
