// Unpacking the payload straight into staged files beside the targets, the copy that renames
// them into place, and the transaction under both: merging trees, attributes of replaced
// files, failures at depth, a damaged entry, and putting everything back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "refitter/copy_folder.h"
#include "refitter/install_journal.h"
#include "refitter/install_transaction.h"
#include "refitter/payload_staging.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using namespace refitter;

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

class Staging : public ::testing::Test {
 protected:
  Staging() { fs::create_directories(Work()); }

  fs::path Work() const { return m_temp / "work"; }
  fs::path Dst() const { return m_temp / "dst"; }

  // The install folder as the only part besides the Windows folder, and more parts as asked.
  std::vector<PayloadPart> Parts(std::vector<fs::path> folderDest = {}) const {
    return PayloadParts(m_temp / "windows", Dst(), folderDest);
  }

  StagingOutcome Stage(const std::vector<ZipEntry>& entries, const std::vector<PayloadPart>& parts) {
    MakeZip(m_temp / "a.zip", entries);
    PayloadResult opened = m_archive.Open(m_temp / "a.zip");
    EXPECT_TRUE(opened.IsOk()) << opened.Text();
    return StagePayload(m_archive, "AP12", parts, Work(), m_changes, m_staged);
  }

  // The copy step: everything on disk, then every part in order.
  std::optional<FileFault> Copy() {
    if (auto fault = m_changes.FlushStaged()) return fault;
    for (const StagedPart& part : m_staged) {
      if (auto fault = CopyFolder(part, m_changes)) return fault;
    }
    return std::nullopt;
  }

  bool JournalThere() const { return fs::exists(Work() / kJournalName); }

  TempFolder m_temp;
  CPayloadArchive m_archive;
  InstallTransaction m_changes{Work()};
  std::vector<StagedPart> m_staged;
};

TEST_F(Staging, MergesTheTreeAndKeepsAttributesOfReplacedFiles) {
  WriteFile(Dst() / "top.txt", "old top");
  ::chmod((Dst() / "top.txt").c_str(), 0444);
  WriteFile(Dst() / "keep.txt", "untouched");
  const std::string deep(100000, 'd');
  StagingOutcome staged = Stage({{"AP12/QB-Folder/top.txt", "new top"},
                                 {"AP12/QB-Folder/a/b/deep.bin", deep},
                                 {"AP12/QB-Folder/tool", "#!/bin/sh\n", true, false, 0755},
                                 {"AP12/QB-Folder/empty/", ""},
                                 {"AP12/PosRunExe/0/setup.sh", "#!/bin/sh\n", true, false, 0755}},
                                Parts());
  ASSERT_TRUE(staged.result.IsOk()) << staged.result.Text();
  // Staged beside the targets; the targets are untouched until the copy.
  EXPECT_EQ(ReadFile(Dst() / "top.txt"), "old top");
  EXPECT_EQ(ReadFile(StagedName(Dst() / "top.txt")), "new top");
  EXPECT_FALSE(fs::exists(Dst() / "tool"));
  EXPECT_TRUE(JournalThere());
  // What is only run from the archive lies in the work folder.
  EXPECT_EQ(Mode(Work() / "AP12/PosRunExe/0/setup.sh"), 0755u);
  EXPECT_FALSE(fs::exists(Work() / "AP12/QB-Folder"));

  ASSERT_EQ(Copy(), std::nullopt);
  m_changes.Commit();
  EXPECT_EQ(ReadFile(Dst() / "top.txt"), "new top");
  EXPECT_EQ(Mode(Dst() / "top.txt"), 0444u);  // read-only stays read-only
  EXPECT_TRUE(ReadFile(Dst() / "a/b/deep.bin") == deep);
  EXPECT_EQ(Mode(Dst() / "tool"), 0755u);  // a new file takes the packed bits
  EXPECT_EQ(ReadFile(Dst() / "keep.txt"), "untouched");
  EXPECT_TRUE(fs::is_directory(Dst() / "empty"));
  // Neither staged files nor kept old versions are left beside the targets, nor the journal.
  EXPECT_EQ(Tree(Dst()).size(), 7u);
  EXPECT_FALSE(JournalThere());
}

TEST_F(Staging, AFileInTheWayFailsBeforeAnythingIsWritten) {
  WriteFile(Dst() / "a/b/c", "in the way");
  const auto before = Tree(Dst());
  StagingOutcome staged = Stage({{"AP12/QB-Folder/a/b/c/file.txt", "x"}, {"AP12/QB-Folder/z.txt", "z"}}, Parts());
  ASSERT_EQ(staged.result.kind, PayloadResult::Kind::kFileError);
  EXPECT_EQ(staged.result.fault.error, ENOTDIR);
  EXPECT_EQ(staged.result.fault.file, Dst() / "a/b/c/file.txt");
  EXPECT_EQ(staged.failedPart, 1u);
  EXPECT_TRUE(m_changes.Rollback().empty());
  EXPECT_EQ(Tree(Dst()), before);
  EXPECT_FALSE(JournalThere());

  // A folder in a file's place is named as well.
  InstallTransaction other(Work());
  fs::create_directories(Dst() / "zz.txt/busy");
  auto planned = other.PlanFile(Dst() / "zz.txt");
  ASSERT_TRUE(std::holds_alternative<FileFault>(planned));
  EXPECT_EQ(std::get<FileFault>(planned).Text(), "Cannot replace " + (Dst() / "zz.txt").string() + ": Is a directory");
}

TEST_F(Staging, APartFolderIsCreatedOneLevelOnly) {
  StagingOutcome staged = Stage({{"AP12/0/x.txt", "x"}}, Parts({m_temp / "no/such/parent"}));
  ASSERT_EQ(staged.result.kind, PayloadResult::Kind::kFileError);
  EXPECT_EQ(staged.result.Text(),
            "Cannot create the folder " + (m_temp / "no/such/parent").string() + ": No such file or directory");
  EXPECT_TRUE(m_changes.Rollback().empty());
  EXPECT_FALSE(fs::exists(m_temp / "no"));
}

TEST_F(Staging, RollbackAfterTheCopyPutsBackReplacedFilesAndRemovesNewOnes) {
  WriteFile(Dst() / "a.txt", "old a");
  ::chmod((Dst() / "a.txt").c_str(), 0640);
  WriteFile(Dst() / "keep.txt", "untouched");
  WriteFile(m_temp / "windows/VERERIZO.INI", "[General]\nLang=de\n");
  const auto before = Tree(Dst());
  const auto windowsBefore = Tree(m_temp / "windows");

  StagingOutcome staged = Stage({{"AP12/QB-Folder/a.txt", "new a"},
                                 {"AP12/QB-Folder/new.txt", "new file"},
                                 {"AP12/QB-Folder/sub/deeper/c.txt", "new folder"},
                                 {"AP12/For Windows/VERERIZO.INI", "[General]\nLang=en\n"}},
                                Parts());
  ASSERT_TRUE(staged.result.IsOk()) << staged.result.Text();
  ASSERT_EQ(Copy(), std::nullopt);
  EXPECT_EQ(ReadFile(Dst() / "sub/deeper/c.txt"), "new folder");
  EXPECT_EQ(ReadFile(m_temp / "windows/VERERIZO.INI"), "[General]\nLang=en\n");

  EXPECT_TRUE(m_changes.Rollback().empty());
  EXPECT_EQ(Tree(Dst()), before);
  EXPECT_EQ(Tree(m_temp / "windows"), windowsBefore);
  EXPECT_EQ(Mode(Dst() / "a.txt"), 0640u);
  EXPECT_FALSE(JournalThere());
}

TEST_F(Staging, TheLaterPartWinsATargetTwoPartsName) {
  WriteFile(Dst() / "a.txt", "original");
  StagingOutcome staged = Stage({{"AP12/0/a.txt", "from part 0"},  // the archive's order does not decide
                                 {"AP12/QB-Folder/a.txt", "from the product part"},
                                 {"AP12/QB-Folder/b.txt", "b"}},
                                Parts({Dst()}));
  ASSERT_TRUE(staged.result.IsOk()) << staged.result.Text();
  ASSERT_EQ(Copy(), std::nullopt);
  EXPECT_EQ(ReadFile(Dst() / "a.txt"), "from part 0");
  EXPECT_TRUE(m_changes.Rollback().empty());
  EXPECT_EQ(ReadFile(Dst() / "a.txt"), "original");
  EXPECT_EQ(Tree(Dst()).size(), 1u);
}

// A checksum fault found while inflating: the patch is damaged, and what was staged goes.
TEST_F(Staging, ADamagedEntryIsFoundWhileStagingAndNothingStays) {
  WriteFile(Dst() / "a.txt", "old a");
  const auto before = Tree(Dst());
  std::mt19937 random(7);
  std::string payload(200000, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  MakeZip(m_temp / "good.zip", {{"AP12/QB-Folder/a.txt", "new a"},
                                {"AP12/QB-Folder/new/first.bin", "first", false},
                                {"AP12/QB-Folder/new/second.bin", payload, false}});
  std::string zip = ReadFile(m_temp / "good.zip");
  zip[zip.find(payload.substr(0, 64)) + 1000] ^= 0x55;
  WriteFile(m_temp / "a.zip", zip);
  ASSERT_TRUE(m_archive.Open(m_temp / "a.zip").IsOk());
  StagingOutcome staged = StagePayload(m_archive, "AP12", Parts(), Work(), m_changes, m_staged);
  EXPECT_EQ(staged.result.kind, PayloadResult::Kind::kDamaged);
  EXPECT_NE(staged.result.Text().find("\"AP12/QB-Folder/new/second.bin\" is damaged: CRC error"), std::string::npos)
      << staged.result.Text();
  EXPECT_TRUE(fs::exists(StagedName(Dst() / "a.txt")));  // staged before the fault was met
  EXPECT_TRUE(m_changes.Rollback().empty());
  EXPECT_EQ(Tree(Dst()), before);
  EXPECT_FALSE(JournalThere());
}

}  // namespace
