// The container as a patch run reads it: the trailer's archive offset, checked against the
// program image's end (its ELF headers), and the archive copied out. The seeds are whole small
// containers (an ELF program, a ZIP archive, a trailer), so mutations start from a real layout.
// An archive comes out exactly when the last 16 bytes are 15 ASCII digits and a NUL naming an
// offset past the program and before the trailer, and then it is the bytes in between.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "fuzz/fuzz_target.h"
#include "refitter/container.h"
#include "refitter/program_image.h"

namespace {

namespace fs = std::filesystem;

void Require(bool holds) {
  if (!holds) std::abort();
}

// One folder per process for the container and the archive copied out of it, removed at exit.
struct Workspace {
  Workspace() : path(fs::temp_directory_path() / ("trailer_fuzz." + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& Folder() {
  static const Workspace workspace;
  return workspace.path;
}

std::optional<int64_t> ExpectedOffset(const uint8_t* trailer, size_t size) {
  if (size != refitter::kTrailerSize || trailer[size - 1] != 0) return std::nullopt;
  for (size_t i = 0; i + 1 < size; ++i)
    if (trailer[i] < '0' || trailer[i] > '9') return std::nullopt;
  return std::strtoll(std::string(reinterpret_cast<const char*>(trailer), size - 1).c_str(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The trailer alone: the last 16 bytes, or all of a shorter input.
  const size_t tail = size < refitter::kTrailerSize ? size : refitter::kTrailerSize;
  const std::optional<int64_t> expected = ExpectedOffset(data + size - tail, tail);
  const auto offset = refitter::TrailerOffset({reinterpret_cast<const std::byte*>(data + size - tail), tail});
  Require(offset == expected);

  // The whole container.
  const fs::path container = Folder() / "container";
  const fs::path archive = Folder() / "archive";
  {
    std::ofstream out(container, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ignored;
  fs::remove(archive, ignored);
  const refitter::PayloadResult result = refitter::ExportDataToExe(container, archive);
  Require(result.kind != refitter::PayloadResult::Kind::kFileError);

  const int64_t end = static_cast<int64_t>(size) - static_cast<int64_t>(tail);
  const auto imageEnd = refitter::ElfImageEnd([&](uint64_t at, std::span<std::byte> into) {
    if (at > size || into.size() > size - at) return false;
    std::copy_n(reinterpret_cast<const std::byte*>(data) + at, into.size(), into.begin());
    return true;
  });
  const bool fits = expected && *expected < end && (!imageEnd || static_cast<uint64_t>(*expected) >= *imageEnd);
  Require(result.IsOk() == fits);
  if (!result.IsOk()) {
    Require(!fs::exists(archive));  // a damaged container leaves the target untouched
    return 0;
  }
  std::ifstream in(archive, std::ios::binary);
  const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Require(copied == std::string(reinterpret_cast<const char*>(data) + *expected, static_cast<size_t>(end - *expected)));
  return 0;
}
