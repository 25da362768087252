// CopyFolder and the transaction under it: merging trees, attributes of replaced files,
// failures at depth, and putting everything back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "refitter/copy_folder.h"
#include "refitter/install_transaction.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using refitter::CopyFolder;
using refitter::InstallTransaction;

mode_t Mode(const fs::path& file) {
  struct stat st{};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

// Every entry under folder with its contents ("/" for folders), to compare whole trees.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    tree[name] = entry.is_directory() ? "/" : ReadFile(entry.path());
  }
  return tree;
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

  InstallTransaction changes;
  EXPECT_EQ(CopyFolder(temp / "src", temp / "dst", changes), std::nullopt);
  changes.Commit();
  EXPECT_EQ(ReadFile(temp / "dst/top.txt"), "new top");
  EXPECT_EQ(Mode(temp / "dst/top.txt"), 0444u);  // read-only stays read-only
  EXPECT_EQ(ReadFile(temp / "dst/a/b/deep.bin"), std::string(100000, 'd'));
  EXPECT_EQ(Mode(temp / "dst/tool"), 0755u);  // a new file takes the source's bits
  EXPECT_EQ(ReadFile(temp / "dst/keep.txt"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp / "dst/link")));
  // Neither private copies nor kept old versions are left beside the targets.
  EXPECT_EQ(Tree(temp / "dst").size(), 6u);
}

TEST(CopyFolder, AFailureAtAnyDepthEndsTheCopyNamingFileAndError) {
  TempFolder temp;
  WriteFile(temp / "src/a/b/c/file.txt", "x");
  WriteFile(temp / "src/z.txt", "z");
  // A file where the copy needs a folder: creating it "exists", writing into it fails.
  WriteFile(temp / "dst/a/b/c", "in the way");
  InstallTransaction changes;
  auto fault = CopyFolder(temp / "src", temp / "dst", changes);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->error, ENOTDIR);
  EXPECT_EQ(fault->file, temp / "dst/a/b/c/file.txt");
  EXPECT_FALSE(fs::exists(temp / "dst/z.txt"));  // names in order: a before z

  auto noParent = CopyFolder(temp / "src", temp / "no/such/parent", changes);
  ASSERT_TRUE(noParent);
  EXPECT_EQ(noParent->Text(), "Cannot create the folder " + (temp / "no/such/parent").string() + ": No such file or directory");

  // A missing source copies nothing and is no failure.
  EXPECT_EQ(CopyFolder(temp / "missing", temp / "dst", changes), std::nullopt);
}

TEST(InstallTransaction, RollbackPutsBackReplacedFilesAndRemovesNewOnes) {
  TempFolder temp;
  WriteFile(temp / "dst/a.txt", "old a");
  ::chmod((temp / "dst/a.txt").c_str(), 0640);
  WriteFile(temp / "dst/keep.txt", "untouched");
  const auto before = Tree(temp / "dst");

  WriteFile(temp / "src/a.txt", "new a");
  WriteFile(temp / "src/new.txt", "new file");
  WriteFile(temp / "src/sub/deeper/c.txt", "new folder");
  WriteFile(temp / "src/zz.txt", "cannot land");
  fs::create_directories(temp / "dst/zz.txt/busy");  // a folder where the last file must go

  InstallTransaction changes;
  auto fault = CopyFolder(temp / "src", temp / "dst", changes);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Text(), "Cannot replace " + (temp / "dst/zz.txt").string() + ": Is a directory");
  EXPECT_EQ(ReadFile(temp / "dst/a.txt"), "new a");  // the copy got that far

  EXPECT_TRUE(changes.Rollback().empty());
  auto after = Tree(temp / "dst");
  after.erase("zz.txt");
  after.erase("zz.txt/busy");
  EXPECT_EQ(after, before);
  EXPECT_EQ(Mode(temp / "dst/a.txt"), 0640u);
}

TEST(InstallTransaction, AFileWrittenTwiceComesBackAsItWasBeforeTheRun) {
  TempFolder temp;
  WriteFile(temp / "dst/a.txt", "original");
  WriteFile(temp / "first/a.txt", "first");
  WriteFile(temp / "second/a.txt", "second");
  InstallTransaction changes;
  ASSERT_EQ(CopyFolder(temp / "first", temp / "dst", changes), std::nullopt);
  ASSERT_EQ(CopyFolder(temp / "second", temp / "dst", changes), std::nullopt);
  EXPECT_EQ(ReadFile(temp / "dst/a.txt"), "second");
  EXPECT_TRUE(changes.Rollback().empty());
  EXPECT_EQ(ReadFile(temp / "dst/a.txt"), "original");
  EXPECT_EQ(Tree(temp / "dst").size(), 1u);
}

}  // namespace
