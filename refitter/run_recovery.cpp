/*
 * Reads the journal an earlier run left and brings the installation to one whole state, forward or
 * back. The staged and undo marks choose the direction: forward only when staged is set and undo
 * is not. Both ways end alike: the changed file systems are synced first and the journal is
 * removed last, so a run that dies earlier still leaves the journal to resume from.
 */
#include "refitter/run_recovery.h"

#include <variant>

#include "platform/file_replace.h"
#include "refitter/install_journal.h"
#include "refitter/journal_replay.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

// What a write of the journal or of a settings file left when the run died in it.
void RemoveHalfWrittenFiles(const std::filesystem::path& workFolder, const JournalContent* journal) {
  auto clean = [](const std::filesystem::path& file) {
    if (file.empty()) return;
    const platform::FolderLock folder(file.parent_path());
    if (folder.Held()) platform::RemoveStaleTemporaries(file);
  };
  clean(workFolder / kJournalName);
  // Without a journal no settings file is known, so only the journal's own temporaries can be
  // cleaned.
  if (journal == nullptr) return;
  for (const JournalRecord& record : journal->records)
    if (record.kind == JournalRecord::Kind::kIniEdit) clean(record.path);
}

std::optional<FileFault> Undo(CInstallJournal& file, const JournalContent& journal, const CFileSystems& fileSystems) {
  ReplayCount count;
  std::vector<FileFault> faults = RollBack(journal, count);
  // Synced even after rollback faults, so that what was put back reaches the disk; a fault here
  // keeps the journal as well.
  if (auto fault = fileSystems.Sync()) faults.push_back(*fault);
  for (const FileFault& fault : faults) Trace("%s", fault.Text().c_str());
  if (!faults.empty()) {
    Trace("The interrupted patch run is not wholly undone; the next run tries again");
    return faults.front();
  }
  if (auto fault = file.Remove()) return fault;
  Trace("Undid the interrupted patch run: %zu old versions put back, %zu staged files, new files and folders removed",
        count.restored, count.removed);
  return std::nullopt;
}

}  // namespace

std::optional<FileFault> RecoverInterruptedRun(const std::filesystem::path& workFolder) {
  auto read = ReadJournal(workFolder);
  if (std::holds_alternative<std::monostate>(read)) {
    RemoveHalfWrittenFiles(workFolder, nullptr);
    return std::nullopt;
  }
  if (auto* fault = std::get_if<FileFault>(&read)) {
    Trace("%s", fault->Text().c_str());
    return *fault;
  }
  JournalContent journal = std::get<JournalContent>(std::move(read));
  CInstallJournal file(workFolder);
  const CFileSystems fileSystems = ChangedFileSystems(journal);
  RemoveHalfWrittenFiles(workFolder, &journal);
  const bool finish = journal.staged && !journal.undo;
  const char* what = finish         ? "it had staged every file, so it is finished"
                     : journal.undo ? "it was putting the installation back, which is done now"
                                    : "it had not staged every file, so it is undone";
  Trace("An interrupted patch run left %s: %s", file.Path().c_str(), what);
  if (!finish) return Undo(file, journal, fileSystems);

  if (auto fault = file.OpenExisting()) {
    Trace("%s", fault->Text().c_str());
    return fault;
  }
  ReplayCount count;
  if (RollForward(file, journal, count)) {
    // As the run itself would have: a run that cannot be finished is undone.
    Trace("The interrupted patch run cannot be finished, so it is undone");
    // The undo mark must be in the journal before the first file is put back. Otherwise a death
    // during the rollback would leave staged without undo, and the next run would roll forward
    // over a half-undone installation.
    if (auto notMarked = file.Append(JournalStateLine(kJournalUndo))) {
      Trace("%s", notMarked->Text().c_str());
      return notMarked;
    }
    journal.undo = true;
    return Undo(file, journal, fileSystems);
  }
  // Reached only when RollForward succeeded; the undo path above puts old versions back and would
  // still need them.
  DropKeptVersions(journal);
  if (auto fault = fileSystems.Sync()) {
    Trace("%s; the journal stays, so the next run finishes the run again", fault->Text().c_str());
    return fault;
  }
  if (auto fault = file.Remove()) return fault;
  Trace("Finished the interrupted patch run: %zu files put in place, %zu settings edits made", count.placed, count.edits);
  return std::nullopt;
}

}  // namespace refitter
