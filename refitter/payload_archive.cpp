/*
 * Reads a ZIP archive through libzip and unpacks it below a given folder. Open examines the names
 * and attributes of the whole directory and gives out entries only if none is refused; the data of
 * an entry is verified later, while CopyEntry reads it. ExtractEntry reaches the target folder
 * through directory descriptors and puts a file in place by renaming a finished temporary one.
 * ExtractZipFile joins these for a complete archive, while CheckEntry reads one entry without
 * writing it.
 */
#include "refitter/payload_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Fd = platform::UniqueFd;

// The stored name as path components, or nothing when it must not be written: an absolute
// path, a drive, or a ".." anywhere. Backslashes count as separators, as a Windows-made
// archive means them.
std::optional<std::vector<std::string>> SafeComponents(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  // A second character ':' is taken for a drive, so "C:\x" is refused, and so is a plain "a:b".
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    // Empty and "." components are dropped: "bin\.\\a.dll" gives "bin" and "a.dll". A trailing
    // separator yields one last empty part, then start passes the size and the loop ends. A ".."
    // is refused even where it would stay inside, as in "a/../b".
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// An entry made on Unix keeps its file mode in the upper 16 bits of the attributes: 0xA1FF0000
// gives 0120777, whose type bits 0120000 mean a link. For other systems those bits are not read.
bool IsSymbolicLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

mode_t FileMode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX)
    return 0644;
  // The mask keeps the permission bits alone, so 0104755 becomes 0755 and set-user-ID is lost. An
  // entry that records no permissions would be unreadable and gets 0644.
  mode_t mode = (attributes >> 16) & 0777;
  return mode == 0 ? 0644 : mode;
}

// The whole central directory, or the first entry that must not be unpacked.
std::variant<std::vector<ArchiveEntry>, PayloadResult> CheckEntries(zip_t* archive) {
  std::vector<ArchiveEntry> entries;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    ArchiveEntry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, entry.index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return PayloadResult::Damaged("entry " + std::to_string(i) + " of the archive cannot be read: " + zip_strerror(archive));
    entry.name = st.name;
    auto parts = SafeComponents(entry.name);
    if (!parts) return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" would land outside the work folder");
    if (IsSymbolicLink(archive, entry.index))
      return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" is a symbolic link");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" is encrypted");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
      return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" uses compression method " +
                                    std::to_string(st.comp_method) + ", which this program cannot read");
    entry.parts = std::move(*parts);
    // Taken from the stored name, because the components no longer show a trailing separator.
    entry.isFolder = entry.name.ends_with('/') || entry.name.ends_with('\\');
    // A name such as "./" leaves no component, and ExtractEntry relies on there being at least
    // one.
    if (entry.parts.empty()) continue;
    // A missing size counts as 0, so CopyEntry then refuses the entry unless it is empty.
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (st.valid & ZIP_STAT_MTIME) entry.mtime = st.mtime;
    entry.mode = FileMode(archive, entry.index);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::filesystem::path Joined(const std::filesystem::path& root, const std::vector<std::string>& parts, std::size_t count) {
  std::filesystem::path path = root;
  for (std::size_t i = 0; i < count; ++i) path /= parts[i];
  return path;
}

// Opens (creating as needed) each folder below root without following a symbolic link, so
// that nothing already in the folder can redirect a write elsewhere.
std::variant<Fd, FileFault> OpenFolderChain(int root, const std::filesystem::path& rootPath,
                                            const std::vector<std::string>& parts, std::size_t count) {
  // A duplicate, because the loop closes each folder it leaves and the caller's root must stay
  // open.
  Fd current(::dup(root));
  if (!current) return FaultFromErrno("Cannot open the folder", rootPath);
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    if (::mkdirat(current.Get(), part, 0755) != 0 && errno != EEXIST)
      return FaultFromErrno("Cannot create the folder", Joined(rootPath, parts, i + 1));
    // mkdirat also reports EEXIST for a file or a link of that name; these flags make the open
    // fail for both.
    Fd next(::openat(current.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return FaultFromErrno("Cannot open the folder", Joined(rootPath, parts, i + 1));
    std::swap(current, next);
  }
  return current;
}

}  // namespace

CPayloadArchive::CPayloadArchive() = default;
CPayloadArchive::~CPayloadArchive() = default;

// Discarding closes the archive without writing anything back to the ZIP file.
void CPayloadArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

PayloadResult CPayloadArchive::Open(const std::filesystem::path& zipPath) {
  m_entries.clear();
  int error = 0;
  m_archive.reset(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!m_archive) {
    if (error == ZIP_ER_NOENT) return PayloadResult::Failed({"Cannot read", zipPath, ENOENT});
    // For these two codes the cause is in errno, so it has to be read before another call changes
    // it.
    if (error == ZIP_ER_OPEN || error == ZIP_ER_READ) return PayloadResult::Failed(FaultFromErrno("Cannot read", zipPath));
    zip_error_t reason;
    zip_error_init_with_code(&reason, error);
    // The text belongs to reason and must be copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return PayloadResult::Damaged("the archive cannot be read as a ZIP file: " + text);
  }
  auto checked = CheckEntries(m_archive.get());
  if (auto* problem = std::get_if<PayloadResult>(&checked)) {
    m_archive.reset();
    return *problem;
  }
  m_entries = std::move(std::get<std::vector<ArchiveEntry>>(checked));
  return PayloadResult::Ok();
}

PayloadResult CPayloadArchive::CopyEntry(const ArchiveEntry& entry, int out, const std::filesystem::path& target) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(m_archive.get(), entry.index, 0), &zip_fclose);
  if (!file)
    return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" cannot be opened: " + zip_strerror(m_archive.get()));
  std::array<std::byte, 65536> buffer;
  zip_uint64_t total = 0;
  while (true) {
    // Read until it gives 0, even with out at -1: libzip compares the checksum at the end of the
    // data and reports a mismatch as a negative count.
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0)
      return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" is damaged: " + zip_file_strerror(file.get()));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (out >= 0 && !platform::WriteAll(out, buffer.data(), static_cast<std::size_t>(n)))
      return PayloadResult::Failed(FaultFromErrno("Cannot write", target));
  }
  if (total != entry.size)
    return PayloadResult::Damaged("the archive entry \"" + entry.name + "\" holds " + std::to_string(total) +
                                  " bytes, its header says " + std::to_string(entry.size));
  return PayloadResult::Ok();
}

PayloadResult CPayloadArchive::CheckEntry(const ArchiveEntry& entry) { return CopyEntry(entry, -1, {}); }

PayloadResult ExtractEntry(CPayloadArchive& archive, const ArchiveEntry& entry, int root,
                           const std::filesystem::path& rootPath) {
  // The folders to open: "bin/tool.exe" needs 1, "bin/lang/" needs 2, and a file at the top 0,
  // which leaves the root itself.
  const std::size_t depth = entry.isFolder ? entry.parts.size() : entry.parts.size() - 1;
  auto opened = OpenFolderChain(root, rootPath, entry.parts, depth);
  if (auto* fault = std::get_if<FileFault>(&opened)) return PayloadResult::Failed(*fault);
  Fd folder = std::move(std::get<Fd>(opened));
  if (entry.isFolder) return PayloadResult::Ok();

  // Written under a private name beside the target, then renamed over it.
  const std::filesystem::path target = Joined(rootPath, entry.parts, entry.parts.size());
  const std::string& name = entry.parts.back();
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    // For example ".tool.exe.part4321.0". O_EXCL never reuses an existing file, so a leftover of
    // that name only moves the loop on to the next number.
    std::string candidate = "." + name + ".part" + std::to_string(::getpid()) + "." + std::to_string(attempt);
    out = Fd(::openat(folder.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) temp = candidate;
    else if (errno != EEXIST) return PayloadResult::Failed(FaultFromErrno("Cannot create a file beside", target));
  }
  if (!out) return PayloadResult::Failed(FaultFromErrno("Cannot create a file beside", target));

  PayloadResult result = archive.CopyEntry(entry, out.Get(), target);
  // Set after the last write, which would change the time again.
  if (result.IsOk() && entry.mtime) {
    timespec times[2] = {{*entry.mtime, 0}, {*entry.mtime, 0}};
    (void)::futimens(out.Get(), times);  // a time stamp is no reason to fail the patch
  }
  if (result.IsOk() && ::fchmod(out.Get(), entry.mode) != 0)
    result = PayloadResult::Failed(FaultFromErrno("Cannot set the permissions of", target));
  // Content and mode are complete by now, so the target name goes from the old file to the
  // finished new one in a single step.
  if (result.IsOk() && ::renameat(folder.Get(), temp.c_str(), folder.Get(), name.c_str()) != 0)
    result = PayloadResult::Failed(FaultFromErrno("Cannot replace", target));
  // The fault was built before this call, so the unlink cannot disturb its errno.
  if (!result.IsOk()) ::unlinkat(folder.Get(), temp.c_str(), 0);
  return result;
}

PayloadResult ExtractZipFile(const std::filesystem::path& zipPath, const std::filesystem::path& folder) {
  CPayloadArchive archive;
  PayloadResult opened = archive.Open(zipPath);
  if (!opened.IsOk()) return opened;
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return PayloadResult::Failed(FaultFromErrno("Cannot open the folder", folder));
  // Stops at the first entry that fails; those unpacked before it stay in the folder, which must
  // exist beforehand.
  for (const ArchiveEntry& entry : archive.Entries()) {
    PayloadResult result = ExtractEntry(archive, entry, root.Get(), folder);
    if (!result.IsOk()) {
      Trace("ExtractZipFile - failed %s", entry.name.c_str());
      return result;
    }
  }
  return PayloadResult::Ok();
}

}  // namespace refitter
