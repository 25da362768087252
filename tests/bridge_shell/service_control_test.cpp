// The service: links for ticked rows, the ">" command, tick boxes, the station's start and
// stop codes, the listener port and the firewall rule.

#include "controller_fixture.h"

#include "bridge/support/listener_port.h"

namespace {

using namespace std::chrono_literals;

// Two of the three rows are ticked, so exactly two links may exist. Bravo stands between them in
// the list, which shows that a link's row number counts all rows and not just the running ones.
TEST_F(ControllerTest, ServiceStartRunsALinkForEveryTickedRowOnly) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false),
               Record("charlie", "10.0.0.3", true)});
  StartWithService();

  EXPECT_EQ(m_controller->RunningLinkCount(), 2u);
  const auto links = m_backend.Links();
  ASSERT_EQ(links.size(), 2u);
  for (const auto& link : links) {
    EXPECT_TRUE(link.started);
    // Each link must know the row that holds its own login id, since its later reports carry
    // nothing but that number.
    EXPECT_EQ(m_view.RowText(static_cast<int>(link.row), ListColumn::kLoginId), link.loginId);
  }
  EXPECT_EQ(m_view.Status("alpha"), "X");
  EXPECT_EQ(m_view.Status("bravo"), "-");
  EXPECT_EQ(m_view.Status("charlie"), "X");
  EXPECT_TRUE(m_view.startLatched);
  EXPECT_EQ(m_view.title, "ZEL Bridge - Service is activated");
  // The state is also written to the settings file, where the stop code later turns it back to 0.
  EXPECT_EQ(BridgeIni("Setup", "IsServiceOn"), "1");
}

TEST_F(ControllerTest, ServiceStartOpensTheListenerPortFromTheSettings) {
  struct Case {
    const char* setting;  // null: no [Svr] Port
    int port;
  };
  // The case without a setting has to come first, as a port written to the file stays there for
  // the cases after it. A negative value such as -5 is not used: it falls back to 24000, like a
  // missing one.
  const Case cases[] = {{nullptr, 24000}, {"-5", 24000}, {"25123", 25123}};
  for (const auto& c : cases) {
    if (c.setting != nullptr) {
      ASSERT_TRUE(platform::WritePrivateProfileString("Svr", "Port", c.setting, m_folders.BridgeIniFile()));
    }
    // The setting lives outside the controller and survives from case to case. Putting port 0 in
    // it first makes sure that the value checked below comes from this start.
    SetListenerPortSetting({1, 0});
    m_backend.firewallPorts.clear();
    StartWithService();  // with no ticked row the service still starts
    // The firewall is asked once per service start, with the same port that the listener setting
    // gets.
    ASSERT_EQ(m_backend.firewallPorts.size(), 1u);
    EXPECT_EQ(m_backend.firewallPorts[0], c.port);
    EXPECT_EQ(GetListenerPortSetting().port, c.port);
    EXPECT_EQ(GetListenerPortSetting().enabled, 1);
    m_events.exit->Set();
    m_controller.reset();
    // Cleared again so that the next round's controller does not find the exit already signalled.
    m_events.exit->Reset();
  }
}

// Uses one command for both directions: it starts when the service is off and stops when it is on.
// Starting depends on the station's service being up, and stopping depends on the user's right.
TEST_F(ControllerTest, StartCommandNeedsTheStationServiceAndStopNeedsTheRight) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  Start();
  m_controller->OnStartStop();
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(LastMessage(), LoadText("IDS_CHECK_ZEL"));
  EXPECT_EQ(m_view.messages.back().icon, MessageIcon::kExclamation);

  m_events.serviceStart->Set();
  m_controller->OnStartStop();
  ASSERT_TRUE(m_controller->IsServiceOn());

  m_controller->OnStartStop();  // no stop right
  EXPECT_TRUE(m_controller->IsServiceOn());
  EXPECT_EQ(LastMessage(), LoadText("IDS_NO_PRIVILEGE"));
  // The refused stop leaves the link running, so the right is checked before anything is shut
  // down.
  EXPECT_EQ(m_controller->RunningLinkCount(), 1u);

  SetStationUser(kAccountMayStop);
  m_controller->OnBridgeControl(kControlReadUser);
  m_controller->OnStartStop();
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_FALSE(m_view.startLatched);
  EXPECT_EQ(m_view.title, "ZEL Bridge");
  // One on and off pair for the start that worked and one for the stop that worked. The two
  // refused attempts do not touch the cursor.
  EXPECT_EQ(m_view.waitCursorChanges, (std::vector<bool>{true, false, true, false}));
  ASSERT_TRUE(m_backend.WaitDestroyed(1, 5s));
  EXPECT_TRUE(m_backend.Links()[0].stopRequested);
}

// The stop code from the station works without the user's right, unlike the same stop by command.
TEST_F(ControllerTest, StationStopCodeStopsEveryLinkEachDestroyedOffTheWindowThread) {
  std::vector<tagZELClientData> records;
  for (int i = 0; i < 5; ++i) records.push_back(Record(("link" + std::to_string(i)).c_str(), "", true));
  SaveRecords(records);
  StartWithService();
  ASSERT_EQ(m_controller->RunningLinkCount(), 5u);
  // Puts one row on "O" while the others show "X", so the check at the end covers both texts being
  // replaced by "-".
  m_controller->OnLinkState(0, true);

  EXPECT_EQ(m_backend.serviceStops, 0);
  m_controller->OnBridgeControl(kControlStopService);  // no rights needed
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(m_controller->RunningLinkCount(), 0u);
  EXPECT_EQ(m_backend.serviceStops, 1);  // told once, after the links were asked to end
  // A second stop code finds the service off and does nothing, so the backend's count stays at 1.
  m_controller->OnBridgeControl(kControlStopService);
  EXPECT_EQ(m_backend.serviceStops, 1);
  ASSERT_TRUE(m_backend.WaitDestroyed(5, 5s));
  for (const auto& link : m_backend.Links()) {
    EXPECT_TRUE(link.stopRequested) << link.loginId;
    // No link may be destroyed on the thread that runs this test, which is the one that plays the
    // window here.
    EXPECT_NE(link.destroyedOn, std::this_thread::get_id()) << link.loginId;
  }
  for (int row = 0; row < m_view.RowCount(); ++row) {
    EXPECT_EQ(m_view.RowText(row, ListColumn::kStatus), "-");
    EXPECT_EQ(m_view.RowText(row, ListColumn::kNote), "");
  }
  EXPECT_EQ(BridgeIni("Setup", "IsServiceOn"), "0");
}

// With the service off a tick box changes the record and the view at once but makes no link. The
// link comes with the next service start.
TEST_F(ControllerTest, TickingWhileTheServiceIsOffOnlyChangesTheRecord) {
  SaveRecords({Record("alpha", "10.0.0.1", false)});
  Start();
  m_controller->OnTickBoxClick(0);
  EXPECT_TRUE(m_view.IsRowChecked(0));
  EXPECT_EQ(m_view.RowRecord(0)->wEnabled, 1);
  EXPECT_TRUE(m_backend.Links().empty());

  // The next service start runs its link.
  m_events.serviceStart->Set();
  // The start does two things with the ticked record: it saves it to the file and runs its link.
  m_controller->OnBridgeControl(kControlStartService);
  EXPECT_EQ(m_controller->RunningLinkCount(), 1u);
  EXPECT_EQ(SavedRecords().at(0).wEnabled, 1);  // changed records are saved at the start
}

// A tick while the service runs makes the link straight away, and its row shows "X" until it
// reports a connection. Alpha stays unticked, so the new link has to carry bravo's row and not
// simply the next free number.
TEST_F(ControllerTest, TickingWhileTheServiceRunsStartsTheRowsLink) {
  SaveRecords({Record("alpha", "10.0.0.1", false), Record("bravo", "10.0.0.2", false)});
  StartWithService();
  const int row = m_view.FindRow("bravo");
  m_controller->OnTickBoxClick(row);
  EXPECT_TRUE(m_view.IsRowChecked(row));
  EXPECT_EQ(m_view.Status("bravo"), "X");
  FakeBackend::LinkFacts facts;
  ASSERT_TRUE(m_backend.FindLive("bravo", facts));
  EXPECT_EQ(facts.row, static_cast<uint32_t>(row));
  EXPECT_TRUE(m_view.messages.empty());  // starting needs no right
}

// Unticking ends a running link, so it passes two checks in order: the stop right, then the user's
// answer. When either fails, the tick and the link both stay as they were.
TEST_F(ControllerTest, UntickingARunningRowNeedsTheStopRightAndAYes) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  StartWithService();

  m_controller->OnTickBoxClick(0);  // no stop right
  EXPECT_EQ(LastMessage(), LoadText("IDS_NO_PRIVILEGE"));
  EXPECT_TRUE(m_view.IsRowChecked(0));
  EXPECT_EQ(m_controller->RunningLinkCount(), 1u);

  SetStationUser(kAccountMayStop);
  m_controller->OnBridgeControl(kControlReadUser);
  m_view.answers = {false};
  m_controller->OnTickBoxClick(0);
  EXPECT_EQ(LastMessage(), LoadText("IDS_STOP_DEVICE"));
  EXPECT_TRUE(m_view.IsRowChecked(0));
  EXPECT_EQ(m_controller->RunningLinkCount(), 1u);

  m_view.answers = {true};
  m_controller->OnTickBoxClick(0);
  EXPECT_FALSE(m_view.IsRowChecked(0));
  // After the "yes" the record itself is turned off, so a later service start would not bring the
  // link back.
  EXPECT_EQ(m_view.RowRecord(0)->wEnabled, 0);
  EXPECT_EQ(m_controller->RunningLinkCount(), 0u);
  EXPECT_EQ(m_view.Status("alpha"), "-");
  ASSERT_TRUE(m_backend.WaitDestroyed(1, 5s));
  EXPECT_TRUE(m_backend.Links()[0].stopRequested);
  EXPECT_NE(m_backend.Links()[0].destroyedOn, std::this_thread::get_id());
}

// Two kinds of failure are told apart: a link that cannot be made does not count as running, while
// a link that was made but failed to start does.
TEST_F(ControllerTest, LinksThatCannotBeMadeOrStartedAreHandledAsTheyCome) {
  SaveRecords({Record("alpha", "10.0.0.1", true, 2), Record("bravo", "10.0.0.2", true)});
  m_backend.linksConstructible = false;
  StartWithService();
  EXPECT_EQ(m_controller->RunningLinkCount(), 0u);
  // The service is on, yet the row keeps "-", because the text changes to "X" only when there is a
  // link for it.
  EXPECT_EQ(m_view.Status("bravo"), "-");  // keeps its text

  // The service counts as on even without a single link, so it has to be stopped before a new
  // start can make them.
  m_controller->OnBridgeControl(kControlStopService);
  m_backend.linksConstructible = true;
  m_controller->OnBridgeControl(kControlStartService);
  // A link whose start fails (model 2) stays until the next stop and shows "X".
  EXPECT_EQ(m_controller->RunningLinkCount(), 2u);
  EXPECT_EQ(m_view.Status("alpha"), "X");
}

// A file may hold more records than the window lets a user add. All of them are loaded and run,
// and the limit then holds back the Add button alone.
TEST_F(ControllerTest, ALoadedFileOf1200RecordsKeepsAddDisabledUntilBelow1000) {
  GrantAllRights();
  std::vector<tagZELClientData> records;
  // Every second record is ticked, which gives 600 links for 1200 records.
  for (int i = 0; i < 1200; ++i) records.push_back(Record(("link" + std::to_string(i)).c_str(), "", i % 2 == 0));
  SaveRecords(records);
  StartWithService();
  EXPECT_EQ(m_view.RowCount(), 1200);
  EXPECT_EQ(m_controller->RunningLinkCount(), 600u);
  EXPECT_FALSE(m_view.Enabled(ToolButton::kAdd));

  // One "yes" for each of the 200 deletes in the loop, as each of them asks.
  m_view.answers.assign(200, true);
  for (int i = 0; i < 200; ++i) {
    m_view.selected = 1;  // an unticked row
    m_controller->OnDelete();
    // The count runs from 1199 down to 1000 here, so the button has to stay off in every round.
    EXPECT_EQ(m_view.Enabled(ToolButton::kAdd), m_controller->RecordCount() < 1000u);
  }
  EXPECT_EQ(m_controller->RecordCount(), 1000u);
  EXPECT_FALSE(m_view.Enabled(ToolButton::kAdd));
  m_view.selected = 1;
  m_view.answers = {true};
  // The 201st delete brings the count to 999, the first value below the limit, and the button
  // comes on.
  m_controller->OnDelete();
  EXPECT_TRUE(m_view.Enabled(ToolButton::kAdd));
}

}  // namespace
