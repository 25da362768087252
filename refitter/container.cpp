#include "refitter/container.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Fd = platform::UniqueFd;

ssize_t ReadSome(int fd, std::byte* data, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// ---- extraction ---------------------------------------------------------------------------

// The stored name as path components, or nothing when it must not be written: an absolute
// path, a drive, or a ".." anywhere. Backslashes count as separators, as a Windows-made
// archive means them.
std::optional<std::vector<std::string>> SafeComponents(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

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
  mode_t mode = (attributes >> 16) & 0777;
  return mode == 0 ? 0644 : mode;
}

// Opens (creating as needed) each folder below root without following a symbolic link, so
// that nothing already in the folder can redirect a write elsewhere.
Fd OpenFolderChain(int root, const std::vector<std::string>& parts, std::size_t count) {
  Fd current(::dup(root));
  for (std::size_t i = 0; i < count && current; ++i) {
    const char* part = parts[i].c_str();
    if (::mkdirat(current.Get(), part, 0755) != 0 && errno != EEXIST) return Fd();
    Fd next(::openat(current.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    std::swap(current, next);
  }
  return current;
}

bool ExtractEntry(zip_t* archive, zip_uint64_t index, int root, const std::vector<std::string>& parts,
                  bool isFolder) {
  Fd folder = OpenFolderChain(root, parts, isFolder ? parts.size() : parts.size() - 1);
  if (!folder) return false;
  if (isFolder) return true;

  // Written under a private name beside the target, then renamed over it.
  const std::string& name = parts.back();
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    std::string candidate = "." + name + ".part" + std::to_string(::getpid()) + "." + std::to_string(attempt);
    out = Fd(::openat(folder.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) temp = candidate;
    else if (errno != EEXIST) return false;
  }
  if (!out) return false;

  bool ok = false;
  if (zip_file_t* entry = zip_fopen_index(archive, index, 0)) {
    std::array<std::byte, 65536> buffer;
    ok = true;
    while (ok) {
      zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
      if (n < 0) ok = false;
      if (n <= 0) break;
      ok = platform::WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(entry);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (ok && zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
    timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
    ::futimens(out.Get(), times);
  }
  ok = ok && ::fchmod(out.Get(), FileMode(archive, index)) == 0;
  ok = ok && ::renameat(folder.Get(), temp.c_str(), folder.Get(), name.c_str()) == 0;
  if (!ok) ::unlinkat(folder.Get(), temp.c_str(), 0);
  return ok;
}

}  // namespace

int64_t TrailerOffset(std::span<const std::byte> trailer) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return std::to_integer<char>(trailer[k]); };
  while (i < trailer.size() && (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r'))) ++i;
  bool negative = false;
  if (i < trailer.size() && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  int64_t value = 0;
  for (; i < trailer.size() && at(i) >= '0' && at(i) <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + (at(i) - '0');
  }
  return negative ? -value : value;
}

uint32_t ExportDataToExe(const std::filesystem::path& source, const std::filesystem::path& target) {
  Trace("ExportDataToExe - pSourceName = %s", source.c_str());
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) Trace("ExportDataToExe - path no exist %s", source.c_str());

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    int error = errno;
    Trace("ExportDataToExe - CreateFile failed 1, dwRtn = %d", error);
    return static_cast<uint32_t>(error);
  }
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out || ::flock(out.Get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(out.Get(), 0) != 0) {
    int error = errno;
    Trace("ExportDataToExe - CreateFile failed 2, dwRtn = %d", error);
    return static_cast<uint32_t>(error);
  }

  struct stat st{};
  if (::fstat(in.Get(), &st) != 0) return static_cast<uint32_t>(errno);
  const int64_t length = st.st_size;
  std::array<std::byte, kTrailerSize> trailer{};
  if (length >= static_cast<int64_t>(kTrailerSize))
    (void)::pread(in.Get(), trailer.data(), trailer.size(), length - static_cast<int64_t>(kTrailerSize));
  const int64_t offset = TrailerOffset(trailer);
  Trace("ExportDataToExe - dwFileSize = %lld", static_cast<long long>(offset));
  if (offset == 0) return 0;

  const int64_t end = length - static_cast<int64_t>(kTrailerSize);
  Trace("ExportDataToExe - dwExeSize = %lld", static_cast<long long>(end));
  if (offset < 0 || offset > end) {
    Trace("ExportDataToExe - dwFileSize > dwExeSize");
    return EINVAL;
  }
  if (::lseek(in.Get(), offset, SEEK_SET) < 0) return static_cast<uint32_t>(errno);

  std::array<std::byte, kExportChunk> buffer;
  int64_t position = offset;
  while (true) {
    ssize_t got = ReadSome(in.Get(), buffer.data(), buffer.size());
    std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
    if (got >= 0) {
      position += static_cast<int64_t>(n);
      Trace("ExportDataToExe - dwFileSize += dwBytesRead = %lld, dwExeSize = %lld", static_cast<long long>(position),
            static_cast<long long>(end));
      if (position < end) {
        if (!platform::WriteAll(out.Get(), buffer.data(), n)) {
          int error = errno;
          Trace("ExportDataToExe - CreateFile failed 3, dwRtn = %d", error);
          return static_cast<uint32_t>(error);
        }
      } else if (!platform::WriteAll(out.Get(), buffer.data(), n - static_cast<std::size_t>(position - end))) {
        int error = errno;
        Trace("ExportDataToExe - CreateFile failed 4, dwRtn = %d", error);
        Trace("ExportDataToExe - dwBytesRead - dwSouFileSize = %lld", static_cast<long long>(n) - 16);
        return static_cast<uint32_t>(error);
      }
    }
    if (n != kExportChunk || position >= end) return 0;
  }
}

int ExtractZipFile(const std::filesystem::path& zipPath, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(zipPath, ec)) return 0;
  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return 1;
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  zip_int64_t count = root ? zip_get_num_entries(archive, 0) : 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive, index, 0);
    if (stored == nullptr) break;
    auto parts = SafeComponents(stored);
    if (!parts || IsSymbolicLink(archive, index)) {
      Trace("ExtractZipFile - refused %s", stored);
      continue;
    }
    if (parts->empty()) continue;
    std::string_view name(stored);
    bool isFolder = name.ends_with('/') || name.ends_with('\\');
    if (!ExtractEntry(archive, index, root.Get(), *parts, isFolder)) {
      Trace("ExtractZipFile - failed %s", stored);
      break;
    }
  }
  zip_discard(archive);
  return 1;
}

}  // namespace refitter
