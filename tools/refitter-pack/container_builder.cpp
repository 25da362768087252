/*
 * Assembles a patch container in a temporary workspace and moves it over the output as the last
 * step. BuildContainer has objcopy write a copy of the program with new resource sections, appends
 * the payload ZIP and a trailer with the ZIP's offset, then syncs and renames. ZipFolder makes the
 * ZIP first when the payload is a folder. Errors travel as text, an empty string meaning success,
 * and the system call helpers rely on errno still belonging to the call that failed.
 */
#include "tools/refitter-pack/container_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

#include "platform/file_replace.h"
#include "platform/ini_document.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "tools/refitter-pack/pack_workspace.h"

namespace refitpack {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool AppendFile(int out, const fs::path& file) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal that interrupts the read is no failure; the loop reads again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = platform::WriteAll(out, buffer.data(), static_cast<std::size_t>(n));
  }
  // close may change errno, and the caller builds its message from the read or write that failed.
  int error = errno;
  ::close(in);
  errno = error;
  return ok;
}

// Removes a section if present, then adds it with the file's bytes, not loaded at run time.
void SectionArguments(std::vector<std::string>& argv, const std::string& section, const fs::path& file) {
  argv.insert(argv.end(), {"--remove-section", section, "--add-section", section + "=" + file.string(),
                           "--set-section-flags", section + "=readonly"});
}

}  // namespace

std::string ZipFolder(const fs::path& folder, const fs::path& zipPath) {
  // An error while opening or walking the folder sets ec, which ends the loop and is reported
  // below. Just regular files are gathered, so empty folders leave no trace in the archive.
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return "cannot read " + folder.string() + ": " + ec.message();
  // Directory listings come in no fixed order; sorting gives the same entry order for the same set
  // of files.
  std::sort(files.begin(), files.end());

  fs::remove(zipPath, ec);
  if (files.empty()) {
    // libzip writes no file for an archive without entries: the end record alone is one.
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    // The array is the four signature bytes followed by 18 zero bytes, which is a complete end
    // record with no entries and no comment.
    std::ofstream out(zipPath, std::ios::binary);
    out.write(kEmptyZip, sizeof(kEmptyZip));
    return out ? std::string() : "cannot write " + zipPath.string();
  }
  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return "cannot create " + zipPath.string();
  for (const fs::path& file : files) {
    std::string name = file.lexically_relative(folder).generic_string();
    // libzip reads the file when the archive is closed, so the files must stay in place until
    // zip_close. The 0 and -1 mean from the start to the end of the file.
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source when it succeeds; after a failure it still belongs to
      // this function.
      if (source != nullptr) zip_source_free(source);
      std::string message = "cannot add " + file.string() + ": " + zip_strerror(archive);
      zip_discard(archive);
      return message;
    }
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) {
      // Unix modes sit in the upper 16 bits of the attributes: a file with mode 0644 gives 0x81A4,
      // stored as 0x81A40000. Bits beyond the permissions, such as setuid, are masked out.
      auto attributes = static_cast<zip_uint32_t>((S_IFREG | (st.st_mode & 0777)) << 16);
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, attributes);
      zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), st.st_mtime, 0);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  // The archive is written here, so this is where read errors and a full disk show up. After a
  // failure the archive is still open: its message is read first, then it is discarded.
  if (zip_close(archive) != 0) {
    std::string message = "cannot write " + zipPath.string() + ": " + zip_strerror(archive);
    zip_discard(archive);
    return message;
  }
  return {};
}

std::string BuildContainer(const PackOptions& options) {
  std::error_code ec;
  for (const fs::path& input : {options.program, options.profile}) {
    if (!fs::is_regular_file(input, ec)) return "no such file: " + input.string();
  }
  if (options.products && !fs::is_regular_file(*options.products, ec)) return "no such file: " + options.products->string();
  if (!fs::is_directory(options.payload, ec) && !fs::is_regular_file(options.payload, ec))
    return "no such payload: " + options.payload.string();
  if (options.output.has_parent_path()) fs::create_directories(options.output.parent_path(), ec);

  auto created = PackWorkspace::Create(options.output);
  if (auto* error = std::get_if<std::string>(&created)) return *error;
  // Refers into created, which lives until the function returns, so every return below also ends
  // the workspace and its temporary files.
  const PackWorkspace& workspace = std::get<PackWorkspace>(created);
  const fs::path temp = workspace.Path() / "container";

  std::vector<std::string> argv = {"objcopy"};
  SectionArguments(argv, platform::ResourceSectionName("INI", 129), options.profile);
  if (options.products) SectionArguments(argv, platform::ResourceSectionName("INI", 134), *options.products);
  if (options.patchVersion) {
    const fs::path versionFile = workspace.Path() / "version";
    auto caption = platform::IniDocument::Parse(ReadText(options.profile)).Lookup("Info", "Caption").value_or("NONE");
    std::ofstream version(versionFile, std::ios::binary);
    version << "FileVersion=" << *options.patchVersion << "\nProductVersion=" << *options.patchVersion
            << "\nFileDescription=" << caption << "\nProductName=" << caption << "\n";
    // Flushed explicitly because the stream's destructor would swallow a write error.
    if (!version.flush()) return "cannot write " + versionFile.string();
    SectionArguments(argv, platform::ResourceSectionName("VERSION", 1), versionFile);
  }
  // objcopy takes the input and then the output as its last arguments, so the built program itself
  // stays unchanged.
  argv.push_back(options.program.string());
  argv.push_back(temp.string());
  int status = platform::RunProgram(argv);
  if (status != 0) return "objcopy failed with status " + std::to_string(status);

  fs::path zip = options.payload;
  if (fs::is_directory(options.payload, ec)) {
    zip = workspace.Path() / "payload.zip";
    std::string error = ZipFolder(options.payload, zip);
    if (!error.empty()) return error;
  }

  // Append mode places each write behind the program that objcopy left in temp.
  int out = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) return ErrnoText("cannot open", temp);
  struct stat st{};
  bool ok = ::fstat(out, &st) == 0;
  char trailer[17];
  // The size before anything is appended is the offset at which the ZIP begins. A program of
  // 1234567 bytes gives "000000001234567", and the 16 bytes written below are these 15 digits and
  // the NUL.
  std::snprintf(trailer, sizeof(trailer), "%015lld", static_cast<long long>(st.st_size));
  // The chain stops at the first failure, so errno describes that step. Syncing before the rename
  // keeps the output name from pointing at data that has not reached the disk.
  ok = ok && AppendFile(out, zip) && platform::WriteAll(out, trailer, 16) && ::fchmod(out, 0755) == 0 && ::fsync(out) == 0;
  std::string error = ok ? std::string() : ErrnoText("cannot write", temp);
  // close stands first in the condition so that the descriptor is released after a failed write
  // too.
  ok = ::close(out) == 0 && ok;
  if (ok && ::rename(temp.c_str(), options.output.c_str()) != 0) return ErrnoText("cannot replace", options.output);
  // An empty error with ok false means that close itself failed, so its errno supplies the text.
  return ok ? std::string() : (error.empty() ? ErrnoText("cannot write", temp) : error);
}

}  // namespace refitpack
