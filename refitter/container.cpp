/*
 * Copies the archive appended to a program file into a file of its own. The source ends in a
 * trailer of 15 decimal digits and a NUL, giving the offset of the archive's first byte; the
 * archive runs from there up to the trailer. ExportDataToExe has ArchiveStart check that offset
 * against the file's length and the end of the ELF image, and only then opens the target and
 * copies chunk by chunk. Damaged results stand for content that does not fit this layout, Failed
 * ones for errors from the system.
 */
#include "refitter/container.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <variant>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"
#include "refitter/program_image.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Fd = platform::UniqueFd;

// Reads exactly into.size() bytes at offset; false on a read error (errno set) or on an end of
// file before that (errno 0).
bool ReadExactly(int fd, int64_t offset, std::span<std::byte> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    // pread takes its own offset and leaves the file position alone, so trailer, program headers
    // and archive can be read in any order.
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read at the end of the file does not touch errno, and a value left from earlier would
      // make the callers report a read error instead of a shortened file.
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Number(int64_t n) { return std::to_string(n); }

// The layout check: the archive's first byte, or what is wrong.
std::variant<int64_t, PayloadResult> ArchiveStart(int fd, const std::filesystem::path& source, int64_t length) {
  std::array<std::byte, kTrailerSize> trailer{};
  if (length < static_cast<int64_t>(kTrailerSize)) return PayloadResult::Damaged(source.string() + " is too short to carry an archive");
  if (!ReadExactly(fd, length - static_cast<int64_t>(kTrailerSize), trailer)) {
    if (errno != 0) return PayloadResult::Failed(FaultFromErrno("Cannot read", source));
    return PayloadResult::Damaged(source.string() + " became shorter while it was read");
  }
  auto offset = TrailerOffset(trailer);
  Trace("ExportDataToExe - dwFileSize = %lld", static_cast<long long>(offset.value_or(0)));
  if (!offset)
    return PayloadResult::Damaged(source.string() + " carries no archive: it does not end in 15 digits and a NUL");

  const int64_t end = length - static_cast<int64_t>(kTrailerSize);
  Trace("ExportDataToExe - dwExeSize = %lld", static_cast<long long>(end));
  // In a file of 1000 bytes with its 16-byte trailer, end is 984: offset 983 leaves an archive of
  // one byte, 984 an empty one, which is refused.
  if (*offset >= end) {
    Trace("ExportDataToExe - dwFileSize > dwExeSize");
    return PayloadResult::Damaged("the archive offset " + Number(*offset) + " of " + source.string() +
                                  " lies at or beyond its end (" + Number(end) + "): the archive is missing");
  }
  auto imageEnd = ElfImageEnd([fd](uint64_t at, std::span<std::byte> into) {
    // The position is unsigned; beyond INT64_MAX the cast would make it negative, so it counts as
    // unreadable.
    return at <= INT64_MAX && ReadExactly(fd, static_cast<int64_t>(at), into);
  });
  // Without a known image end this test is skipped and the trailer alone decides. An offset equal
  // to the image end is fine: the archive then follows the program directly.
  if (imageEnd && static_cast<uint64_t>(*offset) < *imageEnd) {
    return PayloadResult::Damaged("the archive offset " + Number(*offset) + " of " + source.string() +
                                  " points into the program, which ends at " + std::to_string(*imageEnd));
  }
  return *offset;
}

}  // namespace

std::optional<int64_t> TrailerOffset(std::span<const std::byte> trailer) {
  if (trailer.size() != kTrailerSize || trailer.back() != std::byte{0}) return std::nullopt;
  int64_t value = 0;
  // Stops before the closing NUL. Leading zeros fill the field, so "000000000012345" gives 12345,
  // while a blank or a sign makes the whole trailer invalid.
  for (std::size_t i = 0; i + 1 < trailer.size(); ++i) {
    auto c = std::to_integer<char>(trailer[i]);
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');  // 15 digits always fit
  }
  return value;
}

PayloadResult ExportDataToExe(const std::filesystem::path& source, const std::filesystem::path& target) {
  Trace("ExportDataToExe - pSourceName = %s", source.c_str());
  std::error_code ec;
  // Only traced; whether the source can be used is decided by the open that follows.
  if (!std::filesystem::exists(source, ec)) Trace("ExportDataToExe - path no exist %s", source.c_str());

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!in || ::fstat(in.Get(), &st) != 0) {
    // Taken before the trace, since further calls could overwrite errno.
    FileFault fault = FaultFromErrno("Cannot read", source);
    Trace("ExportDataToExe - CreateFile failed 1, dwRtn = %d", fault.error);
    return PayloadResult::Failed(fault);
  }
  // Done before the target is opened, so a damaged source leaves an existing target as it was.
  auto start = ArchiveStart(in.Get(), source, st.st_size);
  if (auto* problem = std::get_if<PayloadResult>(&start)) return *problem;
  const int64_t offset = std::get<int64_t>(start);
  const int64_t end = st.st_size - static_cast<int64_t>(kTrailerSize);

  // O_TRUNC is left out on purpose: the file is emptied only once the lock is held, so a second
  // run that fails to get the lock does not wipe what the first is writing. LOCK_NB makes that run
  // fail at once instead of waiting. O_NOFOLLOW refuses a target that is itself a symbolic link,
  // and mode 0600 applies only when the file is created.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out || ::flock(out.Get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(out.Get(), 0) != 0) {
    FileFault fault = FaultFromErrno("Cannot create", target);
    Trace("ExportDataToExe - CreateFile failed 2, dwRtn = %d", fault.error);
    return PayloadResult::Failed(fault);
  }

  std::array<std::byte, kExportChunk> buffer;
  // The range was fixed from the size read at the start, so bytes appended later are ignored. When
  // a step fails, what was copied so far stays in the target; nothing here removes it.
  for (int64_t position = offset; position < end;) {
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(kExportChunk, end - position));
    if (!ReadExactly(in.Get(), position, std::span(buffer).first(n))) {
      if (errno != 0) return PayloadResult::Failed(FaultFromErrno("Cannot read", source));
      return PayloadResult::Damaged(source.string() + " became shorter while its archive was read");
    }
    position += static_cast<int64_t>(n);
    Trace("ExportDataToExe - dwFileSize += dwBytesRead = %lld, dwExeSize = %lld", static_cast<long long>(position),
          static_cast<long long>(end));
    if (!platform::WriteAll(out.Get(), buffer.data(), n)) {
      FileFault fault = FaultFromErrno("Cannot write", target);
      Trace("ExportDataToExe - CreateFile failed 3, dwRtn = %d", fault.error);
      return PayloadResult::Failed(fault);
    }
  }
  return PayloadResult::Ok();
}

}  // namespace refitter
