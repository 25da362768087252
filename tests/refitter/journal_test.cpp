// The journal of a run's changes: its text, what it refuses to read, and the next run finishing
// or undoing a run that was killed at any point of its changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/profile.h"
#include "refitter/install_journal.h"
#include "refitter/install_transaction.h"
#include "refitter/journal_replay.h"
#include "refitter/run_recovery.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using namespace refitter;
using Kind = JournalRecord::Kind;

// Ten lines go in: the header, five planned records, the staged mark, two records added during the
// run and the undo mark. The marks come back as flags and not as records, which leaves seven
// records. Tabs separate the fields and a line feed ends a record, so both have to be escaped
// inside a path, and the backslash too.
TEST(JournalText, EveryRecordAndEveryEscapeReadsBackAsWritten) {
  const std::vector<JournalRecord> plan = {
      {Kind::kFolder, "/opt/zel/new folder", {}, {}, {}},
      {Kind::kReplace, "/opt/zel/tab\there\\and back", {}, {}, {}},
      {Kind::kCreate, "/opt/zel/line\nfeed\rreturn", {}, {}, {}},
      {Kind::kIniEdit, "/opt/zel/ZELSvr.ini", "General", "Key\twith tab", "C:\\path\\value"},
      {Kind::kIniEdit, "", "General", "Key", "an edit of no file, which fails when it is made"},
  };
  std::string text = JournalPlanText(plan) + JournalStateLine(kJournalStaged) +
                     JournalRecordLine({Kind::kIniKept, "/opt/zel/ZELSvr.ini", {}, {}, {}}) +
                     JournalRecordLine({Kind::kIniMade, "/etc/quenbrook/new.ini", {}, {}, {}}) +
                     JournalStateLine(kJournalUndo);
  std::string why;
  auto content = ParseJournal(text, why);
  ASSERT_TRUE(content) << why;
  EXPECT_TRUE(content->staged);
  EXPECT_TRUE(content->undo);
  ASSERT_EQ(content->records.size(), 7u);
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(content->records[i], plan[i]) << i;
  EXPECT_EQ(content->records[5].kind, Kind::kIniKept);
  EXPECT_EQ(content->records[6].path, "/etc/quenbrook/new.ini");
  // A raw carriage return or an extra line feed would mean that a path got into the text
  // unescaped.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);

  // A line cut short by a power cut does not count: the run had not got there.
  std::string cut = JournalPlanText(plan) + "stag";
  // "stag" has no line feed, so it is ignored while the complete lines before it still count.
  // staged stays false, and recovery would therefore undo this run.
  auto before = ParseJournal(cut, why);
  ASSERT_TRUE(before) << why;
  EXPECT_FALSE(before->staged);
  EXPECT_EQ(before->records.size(), plan.size());
}

// Each text below starts with a valid header unless the header is what is being tested, so the
// reason given must come from the line after it. Fields are counted without the leading word:
// "create" with two paths has 2.
TEST(JournalText, WhatThisProgramDidNotWriteIsRefused) {
  const std::string header = "refitter journal 1\n";
  struct Case {
    const char* what;
    std::string text;
    const char* why;
  } cases[] = {
      {"empty", "", "no header line"},
      {"another header", "refitter journal 2\n", "does not begin with"},
      {"an unknown line", header + "rename\t/a\n", "an unknown line \"rename\""},
      {"too few fields", header + "ini\t/a.ini\tSection\n", "\"ini\" line has 2 fields"},
      {"too many fields", header + "create\t/a\t/b\n", "\"create\" line has 2 fields"},
      {"a broken escape", header + "create\t/a\\x\n", "broken escape"},
      {"an escape at the end", header + "create\t/a\\\n", "broken escape"},
      {"a relative path", header + "replace\tZEL.exe\n", "no absolute path"},
      {"an empty path", header + "folder\t\n", "no absolute path"},
      {"an empty settings file", header + "ini-made\t\n", "no absolute path"},
      {"a line too long", header + "create\t/" + std::string(kMaxJournalLine, 'a') + "\n", "longer than"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParseJournal(c.text, why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
}

// An installation, a payload staged over it through the real transaction, and the transaction
// abandoned at a chosen point, as a killed run leaves it.
class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    MakeInstallation();
    // Taken once from the untouched installation; the tests compare with it after an undo, and
    // NewTree derives the patched tree from it.
    m_old = Tree();
  }

  // A fresh installation and an empty work folder.
  void MakeInstallation() {
    fs::remove_all(Install());
    fs::remove_all(Work());
    fs::create_directories(Work());
    WriteFile(Install() / "ZEL.exe", "old program");
    ::chmod((Install() / "ZEL.exe").c_str(), 0555);
    WriteFile(Install() / "ZELBridge.xml", "old language");
    WriteFile(Install() / "ZELSvr.ini", "[General]\nBridgeVersion=1.0\n");
    // Part of no plan, so it shows that recovery leaves other files alone.
    WriteFile(Install() / "untouched.dat", "kept");
  }

  fs::path Work() const { return m_temp / "work"; }
  fs::path Install() const { return m_temp / "install"; }

  // Maps each relative name to contents and mode in one string, so that comparing two maps finds a
  // missing file, a leftover, changed bytes and changed permissions alike. Folders are just "/",
  // without their mode.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (auto& entry : fs::recursive_directory_iterator(Install())) {
      struct stat st{};
      ::lstat(entry.path().c_str(), &st);
      tree[entry.path().lexically_relative(Install()).string()] =
          entry.is_directory() ? "/" : ReadFile(entry.path()) + " mode " + std::to_string(st.st_mode & 0777);
    }
    return tree;
  }

  // The patched tree: replaced files keep their modes (ZEL.exe its 0555), the new one has 0644.
  std::map<std::string, std::string> NewTree() const {
    auto tree = m_old;
    auto replaced = [&](const std::string& name, const std::string& bytes) {
      const std::string& old = m_old.at(name);
      // Keeps the old file's " mode ..." ending and swaps only the contents, because a replaced
      // file is expected to keep its permissions.
      tree[name] = bytes + old.substr(old.rfind(" mode "));
    };
    replaced("ZEL.exe", "new program");
    replaced("ZELBridge.xml", "new language");
    replaced("ZELSvr.ini", "[General]\nBridgeVersion=2.0\n");
    tree["plugins"] = "/";
    // Tree prints modes in decimal, and 0644 is 420.
    tree["plugins/one.so"] = "new plugin mode 420";
    return tree;
  }

  // Runs the transaction of a patch up to the point `stop` names, then drops it unfinished.
  void KilledAt(const std::string& stop) {
    // Goes through the steps in the order a run needs: plan everything, Begin, stage each file,
    // flush, rename into place, then edit settings. Returning early destroys the transaction with
    // neither Commit nor Rollback. A failed ASSERT also only leaves this function, so the caller
    // checks for the journal itself.
    InstallTransaction changes(Work());
    std::vector<std::size_t> targets;
    for (const char* name : {"ZEL.exe", "ZELBridge.xml", "plugins/one.so"}) {
      if (std::string(name).starts_with("plugins")) {
        // The folder is planned ahead of the file inside it.
        ASSERT_EQ(changes.PlanFolder(Install() / "plugins"), std::nullopt);
      }
      auto planned = changes.PlanFile(Install() / name);
      ASSERT_TRUE(std::holds_alternative<std::size_t>(planned));
      // The number PlanFile returns stands for this file in the later calls, so targets has to
      // keep the order of contents.
      targets.push_back(std::get<std::size_t>(planned));
    }
    std::size_t edit = changes.PlanEdit(Install() / "ZELSvr.ini", "General", "BridgeVersion", "2.0");
    // From here on the journal exists, before the first byte is staged; a kill at "staging 0"
    // already finds it.
    ASSERT_EQ(changes.Begin(), std::nullopt);
    const std::vector<std::string> contents = {"new program", "new language", "new plugin"};
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The number tells how many files are done: at "staging 2" the first two are staged and the
      // plugin is not.
      if (stop == "staging " + std::to_string(i)) return;
      auto fd = changes.StageFile(targets[i]);
      ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(fd));
      auto& file = std::get<platform::UniqueFd>(fd);
      ASSERT_EQ(::write(file.Get(), contents[i].data(), contents[i].size()), static_cast<ssize_t>(contents[i].size()));
      // Hands the descriptor over. The 0644 shows only on the new plugin, since the two replaced
      // files keep the modes they had.
      ASSERT_EQ(changes.FinishStaged(targets[i], std::move(file), 0644, std::nullopt), std::nullopt);
    }
    if (stop == "staged, not marked") return;
    // The turning point of a run: killed before this call it is undone, killed after it the run is
    // finished, because all new contents are then on disk.
    ASSERT_EQ(changes.FlushStaged(), std::nullopt);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (stop == "renaming " + std::to_string(i)) return;
      ASSERT_EQ(changes.PutInPlace(targets[i]), std::nullopt);
    }
    // All three files are in place but ZELSvr.ini is still old, so recovery has to make the edit
    // from what the journal says.
    if (stop == "renamed") return;
    if (stop == "undoing") {
      // A failed step after the copy: the run marks the undo and is killed while putting back.
      ASSERT_EQ(::rename(KeptName(Install() / "ZEL.exe").c_str(), (Install() / "ZEL.exe").c_str()), 0);
      // Only ZEL.exe has been put back so far, while the language file and the plugin are still
      // new. The mark makes recovery go on with the undo, although the staged mark stands before
      // it in the journal.
      CInstallJournal journal(Work());
      ASSERT_EQ(journal.OpenExisting(), std::nullopt);
      ASSERT_EQ(journal.Append(JournalStateLine(kJournalUndo)), std::nullopt);
      return;
    }
    ASSERT_EQ(changes.EditSettings(edit), std::nullopt);
    if (stop == "edited") return;
    // A misspelled stop would otherwise run to the end and test nothing.
    FAIL() << "no such point: " << stop;
  }

  // Nothing of the run beside the targets, no journal.
  void ExpectNothingLeft() {
    for (auto& entry : fs::recursive_directory_iterator(Install())) {
      std::string name = entry.path().filename().string();
      // The endings of a new file not yet renamed into place and of an old version kept for an
      // undo.
      EXPECT_FALSE(name.ends_with(".refitter-new") || name.ends_with(".refitter-undo")) << entry.path();
      EXPECT_FALSE(name.starts_with(".ZELSvr.ini.")) << entry.path();
    }
    EXPECT_FALSE(fs::exists(Work() / kJournalName));
  }

  TempFolder m_temp;
  std::map<std::string, std::string> m_old;
};

TEST_F(Recovery, AKilledRunIsUndoneBeforeItsFilesWereAllStagedAndFinishedAfter) {
  struct Case {
    std::string stop;
    bool finished;
  } cases[] = {
      {"staging 0", false}, {"staging 2", false}, {"staged, not marked", false}, {"renaming 0", true},
      {"renaming 1", true}, {"renamed", true},    {"edited", true},             {"undoing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    // The case before may have left the patched tree, so each one starts from the old files and an
    // empty work folder.
    MakeInstallation();
    KilledAt(c.stop);
    ASSERT_TRUE(fs::exists(Work() / kJournalName));

    EXPECT_EQ(RecoverInterruptedRun(Work()), std::nullopt);
    // The result has to be entirely old or entirely new; a mixture of the two fails, whichever
    // files it concerns.
    EXPECT_EQ(Tree(), c.finished ? NewTree() : m_old);
    ExpectNothingLeft();
    // Done once: the next run finds nothing to do.
    EXPECT_EQ(RecoverInterruptedRun(Work()), std::nullopt);
    EXPECT_EQ(Tree(), c.finished ? NewTree() : m_old);
  }
}

TEST_F(Recovery, ATargetRenamedAsideIsFinishedOrPutBack) {
  // Where the file system refuses a second link the old file is renamed aside first; a kill
  // between the two renames leaves the target missing.
  for (bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "undo" : "finish");
    fs::remove_all(Work());
    fs::create_directories(Work());
    const fs::path target = Install() / "ZELBridge.xml";
    // Writes journal and files by hand in the order of a real run, since KilledAt has no stop
    // between the two renames.
    CInstallJournal journal(Work());
    ASSERT_EQ(journal.Create({{Kind::kReplace, target, {}, {}, {}}}), std::nullopt);
    WriteFile(StagedName(target), "new language");
    ASSERT_EQ(journal.Append(JournalStateLine(kJournalStaged)), std::nullopt);
    if (undo) {
      ASSERT_EQ(journal.Append(JournalStateLine(kJournalUndo)), std::nullopt);
    }
    // Now nothing stands under the target's own name: the old text is under KeptName and the new
    // one under StagedName. Finishing has to rename the second into place, undoing the first.
    ASSERT_EQ(::rename(target.c_str(), KeptName(target).c_str()), 0);

    EXPECT_EQ(RecoverInterruptedRun(Work()), std::nullopt);
    EXPECT_EQ(ReadFile(target), undo ? "old language" : "new language");
    ExpectNothingLeft();
    // The first round ends with the new text, and the second needs the old one to begin with.
    WriteFile(target, "old language");
  }
}

// A run that cannot be finished (a folder now stands where a new file goes) is undone, as the
// run itself would have undone it.
TEST_F(Recovery, ARunThatCannotBeFinishedIsUndone) {
  KilledAt("renaming 1");
  // ZEL.exe is already replaced at this point. A file cannot be renamed over a folder, so
  // finishing fails at the plugin and what was done before has to be taken back.
  fs::create_directories(Install() / "plugins/one.so/in the way");
  EXPECT_EQ(RecoverInterruptedRun(Work()), std::nullopt);
  auto expected = m_old;
  // The undo does not remove what the run did not make: the foreign folder stays, and with it
  // plugins, which is not empty.
  expected["plugins"] = "/";
  expected["plugins/one.so"] = "/";
  expected["plugins/one.so/in the way"] = "/";
  EXPECT_EQ(Tree(), expected);
  ExpectNothingLeft();
}

TEST_F(Recovery, AJournalItCannotReadStopsTheRunAndStays) {
  // The header is valid, so the journal counts as this program's own and is refused for its second
  // line.
  WriteFile(Work() / kJournalName, "refitter journal 1\nsomething else\n");
  auto fault = RecoverInterruptedRun(Work());
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Text(), "The journal cannot be read (an unknown line \"something else\"): " +
                               (Work() / kJournalName).string());
  // The journal is the only record of what the killed run changed, so it has to survive until it
  // can be read; the installation is not touched meanwhile.
  EXPECT_TRUE(fs::exists(Work() / kJournalName));
  EXPECT_EQ(Tree(), m_old);
}

TEST_F(Recovery, WithoutAJournalOnlyAHalfWrittenOneGoes) {
  // A journal still under its temporary name was cut off while being written. Begin had not
  // finished, so there is nothing to undo and the file can go. The lock file beside it is not part
  // of a journal and stays.
  WriteFile(Work() / ".Refitter.journal.a1B2c3", "refitter journal 1\ncreate\t/");
  WriteFile(Work() / "Refitter.lock", "");
  EXPECT_EQ(RecoverInterruptedRun(Work()), std::nullopt);
  EXPECT_FALSE(fs::exists(Work() / ".Refitter.journal.a1B2c3"));
  EXPECT_TRUE(fs::exists(Work() / "Refitter.lock"));
  EXPECT_EQ(Tree(), m_old);
}

}  // namespace
