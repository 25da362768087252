/*
 * Works in two phases: every entry first gets a place, with all folders and targets planned in the
 * transaction, and only then does the transaction begin and the entries are read in archive order.
 * Planning first settles which entry owns a contested target before any byte is written. The
 * plan's target numbers are the transaction's own, so the same number later opens the staged file,
 * names its path and finishes it. The plan also fills the caller's list of files for each part.
 */
#include "refitter/payload_staging.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <variant>

#include "platform/unique_fd.h"
#include "refitter/install_transaction.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

// Where one entry goes. With a part but neither a target nor the work folder, a file has lost its
// target to another entry, and a folder has been dealt with by planning.
struct Placement {
  std::optional<std::size_t> part;
  std::optional<std::size_t> target;  // a file of a part that is copied last to its target
  bool toWorkFolder = false;
};

// Component by component: a folder's files come before a name that only starts like it.
bool InNameOrder(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // A slash sorts before every other byte: "a/z" comes before "a-b", although '-' (0x2D) is the
    // smaller byte than '/' (0x2F).
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // Compared as unsigned so that bytes above 0x7F, as in UTF-8 names, sort after ASCII even
    // where char is signed.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

StagingOutcome Failed(FileFault fault, std::optional<std::size_t> part) {
  return {PayloadResult::Failed(std::move(fault)), part};
}

// Which entries lie in a part, and which of them are the copies that stay.
class StagingPlan {
 public:
  StagingPlan(const std::vector<ArchiveEntry>& entries, const std::string& zipName, const std::vector<PayloadPart>& parts,
              std::vector<StagedPart>& staged)
      : m_entries(entries), m_parts(parts), m_places(entries.size()), m_byPart(parts.size()) {
    // One element per part, absent parts included, so that a part's index is valid in this list as
    // well.
    staged.assign(parts.size(), {});
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Placement& place = m_places[i];
      place.part = PartOf(entries[i].parts, zipName, parts);
      if (!place.part) {
        place.toWorkFolder = true;
        continue;
      }
      staged[*place.part].present = true;
      // A file named like a part's folder is a work file; the part's folder is still made.
      if (entries[i].parts.size() == kPartDepth) place.toWorkFolder = !entries[i].isFolder;
      else m_byPart[*place.part].push_back(i);
    }
  }

  // Part after part, so that a later part takes a target an earlier one named.
  std::optional<StagingOutcome> Plan(InstallTransaction& changes, std::vector<StagedPart>& staged) {
    std::map<std::string, std::size_t> targets;  // by their lexically normal path
    std::vector<std::size_t> copiedLast;                   // per target: its entry
    for (std::size_t p = 0; p < m_parts.size(); ++p) {
      if (!staged[p].present) continue;
      if (auto fault = changes.PlanFolder(m_parts[p].to)) return Failed(*fault, p);
      for (std::size_t i : m_byPart[p]) {
        const ArchiveEntry& entry = m_entries[i];
        // A file's last component is its name, not a folder. For ZipName/QB-Folder/a/b.txt this is
        // 3, so the loop plans "a" at k = 2 and only appends "b.txt" at k = 3.
        const std::size_t folders = entry.isFolder ? entry.parts.size() : entry.parts.size() - 1;
        std::filesystem::path path = m_parts[p].to;
        for (std::size_t k = kPartDepth; k < entry.parts.size(); ++k) {
          path /= entry.parts[k];
          if (k >= folders) continue;
          if (auto fault = changes.PlanFolder(path)) return Failed(*fault, p);
        }
        if (entry.isFolder) continue;
        // The normal form makes differently written paths to one file share a key. For a key
        // already there, emplace changes nothing and known holds its first number, so the target
        // is planned once and just its owning entry is replaced.
        auto [known, added] = targets.emplace(path.lexically_normal().string(), copiedLast.size());
        if (!added) {
          copiedLast[known->second] = i;
          continue;
        }
        // The number of a planned file is not taken from the result: it is assumed to equal the
        // index in copiedLast. The transaction must therefore come in without planned files, and
        // each success must be followed by exactly one push_back.
        auto planned = changes.PlanFile(path);
        if (auto* fault = std::get_if<FileFault>(&planned)) return Failed(*fault, p);
        copiedLast.push_back(i);
      }
    }
    // Targets are handed out only now, when no later entry can take one over. If entries 3 and 8
    // name the same file, only 8 gets the number.
    for (std::size_t target = 0; target < copiedLast.size(); ++target) m_places[copiedLast[target]].target = target;
    // Each file is listed under the part of its winning entry, so a part whose file was taken over
    // by a later part no longer lists it.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      if (m_places[i].target) staged[*m_places[i].part].files.push_back({*m_places[i].target, m_entries[i].name});
    }
    // The copy goes through a part's tree in name order, folder by folder, as the Windows
    // enumeration did.
    for (StagedPart& part : staged) {
      std::sort(part.files.begin(), part.files.end(), [&](const StagedFile& a, const StagedFile& b) {
        return InNameOrder(changes.Target(a.target), changes.Target(b.target));
      });
    }
    return std::nullopt;
  }

  const Placement& Place(std::size_t entry) const { return m_places[entry]; }

 private:
  const std::vector<ArchiveEntry>& m_entries;
  const std::vector<PayloadPart>& m_parts;
  std::vector<Placement> m_places;
  std::vector<std::vector<std::size_t>> m_byPart;  // entries below each part's folder
};

StagingOutcome Stage(CPayloadArchive& archive, const ArchiveEntry& entry, std::size_t part, std::size_t target,
                     InstallTransaction& changes) {
  // On success this holds the open descriptor, which FinishStaged takes over at the end. If the
  // copy fails, fd closes it on return, and the staged file is left to the caller's rollback.
  auto opened = changes.StageFile(target);
  if (auto* fault = std::get_if<FileFault>(&opened)) return Failed(*fault, part);
  platform::UniqueFd fd = std::move(std::get<platform::UniqueFd>(opened));
  PayloadResult copied = archive.CopyEntry(entry, fd.Get(), changes.Target(target));
  if (!copied.IsOk()) return {copied, part};
  if (auto fault = changes.FinishStaged(target, std::move(fd), entry.mode, entry.mtime)) return Failed(*fault, part);
  return {PayloadResult::Ok(), std::nullopt};
}

}  // namespace

StagingOutcome StagePayload(CPayloadArchive& archive, const std::string& zipName, const std::vector<PayloadPart>& parts,
                            const std::filesystem::path& workFolder, InstallTransaction& changes,
                            std::vector<StagedPart>& staged) {
  const std::vector<ArchiveEntry>& entries = archive.Entries();
  // The plan keeps references to entries and parts, so both must stay unchanged while it is in
  // use.
  StagingPlan plan(entries, zipName, parts, staged);
  if (auto failed = plan.Plan(changes, staged)) return *failed;
  if (auto fault = changes.Begin()) return Failed(*fault, std::nullopt);

  // Opened once and held for the whole loop, so that each work file is unpacked relative to the
  // same folder.
  platform::UniqueFd root(::open(workFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Failed(FaultFromErrno("Cannot open the folder", workFolder), std::nullopt);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    const Placement& place = plan.Place(i);
    StagingOutcome outcome{PayloadResult::Ok(), std::nullopt};
    // A folder inside a part matches none of these branches and keeps the Ok outcome, since its
    // creation was planned already.
    if (place.toWorkFolder) outcome.result = ExtractEntry(archive, entry, root.Get(), workFolder);
    else if (place.target) outcome = Stage(archive, entry, *place.part, *place.target, changes);
    else if (!entry.isFolder) outcome = {archive.CheckEntry(entry), place.part};
    if (!outcome.result.IsOk()) {
      Trace("ExtractZipFile - failed %s", entry.name.c_str());
      return outcome;
    }
  }
  return {PayloadResult::Ok(), std::nullopt};
}

}  // namespace refitter
