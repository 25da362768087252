// zel-account on a real database: a GUID already there is never silently replaced.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BuildProgram;
using testsupport::RunTool;
using testsupport::ToolRun;

constexpr char kGuid[] = "{5A17C0DE-0000-4D3E-8000-00000000D3A0}";
// The same GUID as kGuid with its letters in lower case; the tool must take the two for one user.
constexpr char kSameGuidOtherCase[] = "{5a17c0de-0000-4d3e-8000-00000000d3a0}";

ToolRun Account(const std::vector<std::string>& args) { return RunTool(BuildProgram("zel-account"), args); }

// Follows one user through a refused add, a replacement and a removal, listing the database in
// between to see what is really stored.
TEST(ZelAccountTest, AReusedGuidIsRefusedUnlessReplacingIsAsked) {
  testsupport::TempFolder temp;
  const std::string database = (temp / "ZELAccount.mdb").string();
  ASSERT_EQ(Account({"add", database, kGuid, "administrator", "0x06"}).exitCode, 0);

  const ToolRun refused = Account({"add", database, kSameGuidOtherCase, "viewer", "0"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find(std::string("a user with GUID ") + kGuid +
                             " already exists (administrator, flags 0x06); remove it first or add with --replace"),
            std::string::npos)
      << refused.err;
  // The refused add has changed nothing: name, flags and the spelling of the GUID are still the
  // first ones.
  EXPECT_EQ(Account({"list", database}).out, std::string(kGuid) + " 0x06 administrator\n");

  // Replacing stores the new spelling of the GUID too. Flags may be given as 0x06 or as plain 1,
  // and are listed as two hexadecimal digits.
  ASSERT_EQ(Account({"add", "--replace", database, kSameGuidOtherCase, "viewer", "1"}).exitCode, 0);
  EXPECT_EQ(Account({"list", database}).out, std::string(kSameGuidOtherCase) + " 0x01 viewer\n");

  // Removal ignores letter case as well, since the stored GUID is now the lower-case one.
  ASSERT_EQ(Account({"remove", database, kGuid}).exitCode, 0);
  const ToolRun gone = Account({"remove", database, kGuid});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find(std::string("no user with GUID ") + kGuid), std::string::npos) << gone.err;
}

// Both commands must fail with status 1 and must not leave an empty database behind, which a
// mistyped path would otherwise create.
TEST(ZelAccountTest, ListAndRemoveNeedADatabaseAndCreateNone) {
  testsupport::TempFolder temp;
  const std::string database = (temp / "missing.mdb").string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", database},
                                               std::vector<std::string>{"remove", database, kGuid}}) {
    const ToolRun run = Account(args);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.err, "zel-account: " + database + ": No such file or directory\n");
  }
  EXPECT_FALSE(fs::exists(database));
}

}  // namespace
