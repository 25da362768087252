// Add, Delete, Edit, the selection rules and sorting of the main window's list.

#include "controller_fixture.h"

namespace {

using namespace std::chrono_literals;

// The user types these fields into the client dialog and presses OK.
FakeView::DialogScript Enter(ClientFields fields) {
  // The fields are captured by value because the script runs later, when the dialog opens, and by
  // then the argument of Enter is gone. Validation also writes the fields into the request's
  // record, and its result stands for OK being accepted.
  return [fields](ClientDialogRequest& request) {
    return ValidateClientFields(fields, request.mode, request.record).ok;
  };
}

// Only the login id and the device address vary between the tests. The rest is a fixed set that
// passes validation.
ClientFields Fields(const char* login, const char* device) {
  return {login, "pw", device, "8000", "admin", "secret", 1};
}

// Follows one added record from the dialog to the list and on to the file, and then tries the two
// ways an add can come to nothing.
TEST_F(ControllerTest, AddAppendsASortedUnTickedRowAndSavesAtMinimise) {
  GrantAllRights();
  SaveRecords({Record("bravo", "10.0.0.2", false)});
  Start();

  m_view.dialogScripts = {Enter(Fields("Alpha", "10.0.0.1"))};
  m_controller->OnAdd();
  ASSERT_EQ(m_view.dialogs.size(), 1u);
  EXPECT_FALSE(m_view.dialogs[0].mode.edit);
  EXPECT_FALSE(m_view.dialogs[0].readOnly);
  EXPECT_EQ(FieldText(m_view.dialogs[0].record.szStationAddress), "127.0.0.1");  // a new record

  ASSERT_EQ(m_view.RowCount(), 2);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kLoginId), "Alpha");  // sorted in
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "-");
  EXPECT_EQ(m_view.RowText(0, ListColumn::kDevicePort), "8000");
  EXPECT_FALSE(m_view.IsRowChecked(0));
  // Records are found without regard to letter case: entered as "Alpha", found as "alpha".
  EXPECT_TRUE(m_controller->HasRecord("alpha"));

  // Records reach the file at a minimise (or a service start, or exit), not at each change.
  EXPECT_EQ(SavedRecords().size(), 1u);
  m_controller->OnMinimize();
  EXPECT_EQ(SavedRecords().size(), 2u);

  // A cancelled dialog adds nothing; a login id used in another letter case is refused.
  m_view.dialogScripts = {[](ClientDialogRequest&) { return false; }};
  m_controller->OnAdd();
  m_view.dialogScripts = {[](ClientDialogRequest& request) {
    // "BRAVO" clashes with the stored "bravo", and the message shows the spelling that was typed.
    // The refused validation makes the script return false, which ends the dialog like a cancel.
    auto result = ValidateClientFields(Fields("BRAVO", "x"), request.mode, request.record);
    EXPECT_EQ(result.message, "BRAVO already exists.");
    return result.ok;
  }};
  m_controller->OnAdd();
  EXPECT_EQ(m_view.RowCount(), 2);
}

// The user here may stop links but not configure them. The refusal comes before a dialog opens, so
// the list of dialogs stays empty.
TEST_F(ControllerTest, AddNeedsTheConfigureRight) {
  SetStationUser(kAccountMayStop);
  Start();
  m_controller->OnAdd();
  EXPECT_EQ(LastMessage(), LoadText("IDS_NO_PRIVILEGE"));
  EXPECT_EQ(m_view.messages.back().icon, MessageIcon::kInformation);
  EXPECT_TRUE(m_view.dialogs.empty());
}

TEST_F(ControllerTest, TheThousandthRecordDisablesAddAndADeleteEnablesItAgain) {
  GrantAllRights();
  std::vector<tagZELClientData> records;
  // Fills the list to one below the limit, 999 records, so that the single add below reaches 1000
  // exactly.
  for (int i = 0; i < kMaxRecordsByWindow - 1; ++i) {
    records.push_back(Record(("link" + std::to_string(i)).c_str(), "", false));
  }
  SaveRecords(records);
  Start();
  EXPECT_TRUE(m_view.Enabled(ToolButton::kAdd));

  m_view.dialogScripts = {Enter(Fields("last", "10.0.0.9"))};
  m_controller->OnAdd();
  // At 1000 the limit is reached, not yet passed, and the button is already off.
  EXPECT_EQ(m_controller->RecordCount(), 1000u);
  EXPECT_FALSE(m_view.Enabled(ToolButton::kAdd));

  // The command refuses too (the button may be reached another way).
  m_controller->OnAdd();
  EXPECT_EQ(LastMessage(), LoadText("IDS_MAX_QB_DEVICE") + ": 1000");
  EXPECT_EQ(m_view.messages.back().icon, MessageIcon::kError);

  // One delete takes the count from 1000 to 999, which is enough to turn the button on again.
  m_view.selected = 0;
  m_view.answers = {true};
  m_controller->OnDelete();
  EXPECT_EQ(m_controller->RecordCount(), 999u);
  EXPECT_TRUE(m_view.Enabled(ToolButton::kAdd));
}

// Walks through the checks in the order the command makes them: a selection, then the right, then
// the question. Each stage stops at the next check, and the record goes once all three are met.
TEST_F(ControllerTest, DeleteAsksFirstAndNeedsASelectionAndTheRight) {
  SaveRecords({Record("alpha", "10.0.0.1", false), Record("bravo", "10.0.0.2", false)});
  Start();

  m_controller->OnDelete();  // nothing selected
  // With nothing selected the command returns silently, even though the right is missing too.
  EXPECT_TRUE(m_view.messages.empty());

  m_view.selected = 1;
  m_controller->OnDelete();  // no configure right
  EXPECT_EQ(LastMessage(), LoadText("IDS_NO_PRIVILEGE"));

  GrantAllRights();
  // The controller is already running, so it has to be told to read the user again before the new
  // rights count. Rights set before the start need no such code.
  m_controller->OnBridgeControl(kControlReadUser);
  m_view.answers = {false};
  m_controller->OnDelete();
  EXPECT_EQ(LastMessage(), LoadText("IDS_REMOVE_DEVICE"));
  EXPECT_EQ(m_view.RowCount(), 2);

  m_view.answers = {true};
  m_controller->OnDelete();
  ASSERT_EQ(m_view.RowCount(), 1);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kLoginId), "alpha");
  EXPECT_FALSE(m_controller->HasRecord("bravo"));
  m_controller->OnMinimize();
  // The deletion reaches the file at the minimise, in the same way as an added record.
  ASSERT_EQ(SavedRecords().size(), 1u);
}

// Deleting a running row takes the link out of the controller at once, but the link object is
// destroyed on another thread, so the window does not wait for it to end.
TEST_F(ControllerTest, DeletingARunningRowHandsItsLinkToTheWork2Thread) {
  GrantAllRights();
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", true)});
  StartWithService();
  ASSERT_EQ(m_controller->RunningLinkCount(), 2u);

  m_view.selected = m_view.FindRow("alpha");
  m_view.answers = {true};
  m_controller->OnDelete();
  EXPECT_EQ(m_controller->RunningLinkCount(), 1u);
  // The destruction happens at its own pace, so the test waits for it, up to 5 seconds, before it
  // reads the facts. Checking at once would depend on timing.
  ASSERT_TRUE(m_backend.WaitDestroyed(1, 5s));
  const auto links = m_backend.Links();
  // Picks alpha by name because the order in which the links were made is not part of what is
  // tested.
  const auto& alpha = links[0].loginId == "alpha" ? links[0] : links[1];
  EXPECT_TRUE(alpha.destroyed);
  EXPECT_NE(alpha.destroyedOn, std::this_thread::get_id());
  // bravo moved up a row; its link reports on its new row.
  FakeBackend::LinkFacts bravo;
  ASSERT_TRUE(m_backend.FindLive("bravo", bravo));
  EXPECT_EQ(bravo.row, 0u);
}

// The dialog still opens in both cases, just not for changes: a running link's record must not
// change under it, and a user without the right may look but not edit.
TEST_F(ControllerTest, EditIsReadOnlyWhileTheLinkRunsOrWithoutTheConfigureRight) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false)});
  SetStationUser(kAccountMayConfigure);
  StartWithService();

  struct Case {
    const char* login;
    uint8_t rights;
    bool readOnly;
  };
  const Case cases[] = {
      {"alpha", kAccountMayConfigure, true},   // its link runs
      {"bravo", kAccountMayConfigure, false},  // stopped, may configure
      {"bravo", kAccountMayStop, true},        // stopped, may not configure
  };
  for (const auto& c : cases) {
    SetStationUser(c.rights);
    m_controller->OnBridgeControl(kControlReadUser);
    m_view.selected = m_view.FindRow(c.login);
    // Emptied for each case, so the size check below counts this case's dialog alone.
    m_view.dialogs.clear();
    m_controller->OnEdit();
    ASSERT_EQ(m_view.dialogs.size(), 1u) << c.login;
    EXPECT_EQ(m_view.dialogs[0].readOnly, c.readOnly) << c.login << " rights " << int(c.rights);
    EXPECT_TRUE(m_view.dialogs[0].mode.edit);
    // The dialog is told the login id it opened with, so that validation can tell a record's own
    // id from one that belongs to another record.
    EXPECT_EQ(m_view.dialogs[0].mode.loginIdAtOpening, c.login);
  }

  m_view.selected = -1;
  m_view.dialogs.clear();
  m_controller->OnEdit();
  EXPECT_TRUE(m_view.dialogs.empty());
}

// Covers three edits of the same row: another letter case (same key), another name (the old key
// goes, the new one comes) and a name that is already taken.
TEST_F(ControllerTest, EditRekeysARenamedRecordAndKeepsTheKeyForACaseChange) {
  GrantAllRights();
  SaveRecords({Record("alpha", "10.0.0.1", false), Record("bravo", "10.0.0.2", false)});
  Start();

  m_view.selected = m_view.FindRow("alpha");
  m_view.dialogScripts = {Enter(Fields("ALPHA", "10.0.0.11"))};
  m_controller->OnEdit();
  EXPECT_TRUE(m_controller->HasRecord("alpha"));
  EXPECT_EQ(m_view.RowText(m_view.selected, ListColumn::kLoginId), "ALPHA");
  EXPECT_EQ(m_view.RowText(m_view.selected, ListColumn::kDeviceIp), "10.0.0.11");

  m_view.dialogScripts = {Enter(Fields("charlie", "10.0.0.3"))};
  m_controller->OnEdit();
  EXPECT_FALSE(m_controller->HasRecord("alpha"));
  EXPECT_TRUE(m_controller->HasRecord("charlie"));
  // Still two records: the rename moved the record to its new key and did not leave a copy under
  // the old one.
  EXPECT_EQ(m_controller->RecordCount(), 2u);

  // Renaming onto another record's login id is refused by the dialog.
  m_view.dialogScripts = {[](ClientDialogRequest& request) {
    // The selection has to be on charlie's row here. Had it slipped to bravo's, "Bravo" would be
    // that record's own id in another letter case, which is allowed, and the check would fail.
    auto result = ValidateClientFields(Fields("Bravo", "x"), request.mode, request.record);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.focus, ClientField::kStationLoginId);
    return result.ok;
  }};
  m_controller->OnEdit();
  EXPECT_TRUE(m_controller->HasRecord("charlie"));

  m_controller->OnMinimize();
  std::vector<std::string> saved;
  for (const auto& r : SavedRecords()) saved.push_back(FieldText(r.szStationLoginId));
  // Sorted before the comparison, so the order of the records in the file does not matter.
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"bravo", "charlie"}));
}

// Runs a full start and shutdown per case, because the buttons depend on the service as well as on
// the selection. Edit needs just a selection, while Delete is also off for a ticked row while the
// service runs.
TEST_F(ControllerTest, DeleteAndEditFollowTheSelection) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false)});
  struct Case {
    bool serviceOn;
    const char* selected;  // null: none
    bool edit;
    bool remove;
  };
  const Case cases[] = {
      {false, nullptr, false, false},
      {false, "alpha", true, true},
      {true, "alpha", true, false},  // ticked while the service runs
      {true, "bravo", true, true},
  };
  for (const auto& c : cases) {
    // The station's event is set before the start, so the controller comes up with the service
    // already on.
    if (c.serviceOn) m_events.serviceStart->Set();
    Start();
    m_view.selected = c.selected == nullptr ? -1 : m_view.FindRow(c.selected);
    m_controller->OnSelectionChanged();
    EXPECT_EQ(m_view.Enabled(ToolButton::kEdit), c.edit) << (c.selected ? c.selected : "none");
    EXPECT_EQ(m_view.Enabled(ToolButton::kDelete), c.remove) << (c.selected ? c.selected : "none");
    // The exit event is set before the controller is destroyed and cleared afterwards, or the next
    // controller would start with the exit already signalled. The service event is cleared too, so
    // that a case with the service off does not inherit it.
    m_events.exit->Set();
    m_controller.reset();
    m_events.exit->Reset();
    m_events.serviceStart->Reset();
    // A new view drops the rows, the selection and the button states of the case before.
    m_view = FakeView{};
  }
}

// The list starts sorted by login id without regard to letter case. By plain character codes
// "Bravo" would come before "alpha", as capitals have the lower codes.
TEST_F(ControllerTest, HeaderClicksSortByLoginIdOrAddressWithEmptyTextsFirst) {
  SaveRecords({Record("charlie", "10.0.0.1", false), Record("alpha", "10.0.0.3", false),
               Record("Bravo", "", false)});
  Start();
  auto column = [&](ListColumn c) {
    std::vector<std::string> texts;
    for (int row = 0; row < m_view.RowCount(); ++row) texts.push_back(m_view.RowText(row, c));
    return texts;
  };
  EXPECT_EQ(column(ListColumn::kLoginId), (std::vector<std::string>{"alpha", "Bravo", "charlie"}));

  m_controller->OnColumnClick(static_cast<int>(ListColumn::kDeviceIp));
  // The record without an address comes first, as an empty text sorts before any other.
  EXPECT_EQ(column(ListColumn::kDeviceIp), (std::vector<std::string>{"", "10.0.0.1", "10.0.0.3"}));

  // Other headers do nothing; the order stays by address.
  m_controller->OnColumnClick(static_cast<int>(ListColumn::kDevicePort));
  m_controller->OnColumnClick(static_cast<int>(ListColumn::kStatus));
  EXPECT_EQ(column(ListColumn::kDeviceIp), (std::vector<std::string>{"", "10.0.0.1", "10.0.0.3"}));

  // Clicking the login id header brings back the first order, so a sort by address is not
  // permanent.
  m_controller->OnColumnClick(static_cast<int>(ListColumn::kLoginId));
  EXPECT_EQ(column(ListColumn::kLoginId), (std::vector<std::string>{"alpha", "Bravo", "charlie"}));
}

}  // namespace
