/*
 * Builds the fixtures the refitter tests run on: ZIP archives through libzip, containers through
 * the pack tool's own builder, and registry exports as raw bytes. MakeZip and BuildContainer check
 * with gtest ASSERT macros, which leave only the helper, so the calling test runs on unless it
 * looks for the failure. ScopedRoot changes the environment of the whole process, so nested
 * objects must end in reverse order.
 */
#include "tests/refitter/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>

#include "tools/refitter-pack/container_builder.h"

namespace refittest {

ScopedRoot::ScopedRoot(const fs::path& root) {
  // The value is copied because the setenv below may invalidate the pointer; m_had keeps an unset
  // variable apart from an empty one.
  const char* old = std::getenv("QB_ROOT");
  m_had = old != nullptr;
  if (m_had) m_old = old;
  ::setenv("QB_ROOT", root.c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
  if (m_had) ::setenv("QB_ROOT", m_old.c_str(), 1);
  else ::unsetenv("QB_ROOT");
}

void MakeZip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const ZipEntry& entry : entries) {
    // The final 0 leaves the bytes with the caller; libzip reads them in zip_close, so entries
    // must live until then.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = entry.name.ends_with('/') ? zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_GUESS)
                                                  : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
    // zip_dir_add takes no source, so the unused one still belongs to this function.
    if (entry.name.ends_with('/')) zip_source_free(source);
    ASSERT_GE(index, 0) << entry.name;
    auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    mode_t mode = entry.symlink ? (S_IFLNK | 0777) : (S_IFREG | entry.mode);
    // The Unix mode sits in the upper 16 bits: a regular file with 0644 is 0x81A4, stored as
    // 0x81A40000.
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

fs::path RefitterProgram() { return QB_REFITTER_PROGRAM; }
fs::path PackProgram() { return QB_REFITTER_PACK_PROGRAM; }

void BuildContainer(const fs::path& output, std::string_view profile, const fs::path& payload,
                    std::string_view products) {
  refitpack::PackOptions options;
  options.program = RefitterProgram();
  options.profile = output.string() + ".profile.ini";
  WriteFile(options.profile, profile);
  if (!products.empty()) {
    options.products = output.string() + ".products.ini";
    WriteFile(*options.products, products);
  }
  options.payload = payload;
  options.output = output;
  std::string error = refitpack::BuildContainer(options);
  ASSERT_EQ(error, "");
}

std::string RegFile(const std::vector<RegValue>& values) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const RegValue& v : values) {
    std::string escaped;
    for (char c : v.value) {
      if (c == '\\' || c == '"') escaped.push_back('\\');
      escaped.push_back(c);
    }
    text += "[HKEY_LOCAL_MACHINE\\" + v.key + "]\r\n\"" + v.name + "\"=\"" + escaped + "\"\r\n\r\n";
  }
  std::string bytes = "\xFF\xFE";
  // Each character becomes one little-endian UTF-16 unit, matching the mark FF FE: 'A' gives 41
  // 00.
  for (unsigned char c : text) {  // the tests write ASCII only
    bytes.push_back(static_cast<char>(c));
    bytes.push_back('\0');
  }
  return bytes;
}

}  // namespace refittest
