// CopyFolder: merging trees, attributes of replaced files, failures at depth.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "refitter/copy_folder.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using refitter::CopyFolder;

mode_t Mode(const fs::path& file) {
  struct stat st{};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CopyFolder, MergesTheTreeAndKeepsAttributesOfReplacedFiles) {
  TempFolder temp;
  WriteFile(temp / "src/top.txt", "new top");
  WriteFile(temp / "src/a/b/deep.bin", std::string(100000, 'd'));
  WriteFile(temp / "src/tool", "#!/bin/sh\n");
  ::chmod((temp / "src/tool").c_str(), 0755);
  WriteFile(temp / "dst/top.txt", "old top");
  ::chmod((temp / "dst/top.txt").c_str(), 0444);
  WriteFile(temp / "dst/keep.txt", "untouched");
  std::filesystem::create_symlink(temp / "elsewhere", temp / "src/link");

  int reports = 0;
  EXPECT_EQ(CopyFolder(temp / "src", temp / "dst", [&](int) { ++reports; }), 0);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(ReadFile(temp / "dst/top.txt"), "new top");
  EXPECT_EQ(Mode(temp / "dst/top.txt"), 0444u);  // read-only stays read-only
  EXPECT_EQ(ReadFile(temp / "dst/a/b/deep.bin"), std::string(100000, 'd'));
  EXPECT_EQ(Mode(temp / "dst/tool"), 0755u);  // a new file takes the source's bits
  EXPECT_EQ(ReadFile(temp / "dst/keep.txt"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp / "dst/link")));
  // No private copies are left beside the targets.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(temp / "dst")) ++entries;
  EXPECT_EQ(entries, 4);
}

TEST(CopyFolder, AFailureAtAnyDepthIsReportedOnceAndEndsTheCopy) {
  TempFolder temp;
  WriteFile(temp / "src/a/b/c/file.txt", "x");
  WriteFile(temp / "src/z.txt", "z");
  // A file where the copy needs a folder: creating it "exists", writing into it fails.
  WriteFile(temp / "dst/a/b/c", "in the way");
  std::vector<int> reports;
  int result = CopyFolder(temp / "src", temp / "dst", [&](int error) { reports.push_back(error); });
  EXPECT_EQ(result, ENOTDIR);
  EXPECT_EQ(reports, std::vector<int>{ENOTDIR});

  reports.clear();
  EXPECT_EQ(CopyFolder(temp / "src", temp / "no/such/parent", [&](int error) { reports.push_back(error); }), ENOENT);
  EXPECT_EQ(reports, std::vector<int>{ENOENT});

  // A missing source copies nothing and is no failure.
  EXPECT_EQ(CopyFolder(temp / "missing", temp / "dst", [&](int error) { reports.push_back(error); }), 0);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
