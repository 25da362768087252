/*
 * Drives the controller through its window entry points and reads the effects from the fake view,
 * the named events, the ini files and the fake backend. When an event is set, a thread of the
 * controller posts a control code; the test takes it from m_posted and hands it to
 * OnBridgeControl, as the window thread would. Records, and a station user whose rights should
 * hold from the beginning, must be saved before Start, which reads them during initialisation. A
 * user changed later counts only after kControlReadUser.
 */
#include "controller_fixture.h"

#include "bridge/support/bridge_tick.h"

namespace {

using namespace std::chrono_literals;

TEST_F(ControllerTest, InitialisationListsTheRecordsAndPublishesTheWindow) {
  // Saved out of order on purpose: the list sorts without regard to case. In byte order "Bravo"
  // would come before "alpha".
  SaveRecords({Record("Charlie", "10.0.0.3", false), Record("alpha", "", true),
               Record("Bravo", "10.0.0.2", false)});
  Start();

  EXPECT_EQ(m_view.title, "ZEL Bridge");
  ASSERT_EQ(m_view.headers.size(), 5u);
  EXPECT_EQ(m_view.headers[1], "Login ID");
  ASSERT_EQ(m_view.RowCount(), 3);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kLoginId), "alpha");
  EXPECT_EQ(m_view.RowText(1, ListColumn::kLoginId), "Bravo");
  EXPECT_EQ(m_view.RowText(2, ListColumn::kLoginId), "Charlie");
  EXPECT_EQ(m_view.RowText(2, ListColumn::kDeviceIp), "10.0.0.3");
  EXPECT_EQ(m_view.RowText(2, ListColumn::kDevicePort), "8080");
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "-");
  EXPECT_TRUE(m_view.IsRowChecked(0));
  EXPECT_FALSE(m_view.IsRowChecked(1));

  EXPECT_TRUE(m_events.ready->IsSet());
  // The station's ini carries the window handle while the window lives; the exit tests expect it
  // back at 0.
  EXPECT_EQ(StationIni("BridgehWnd"), "4242");
  EXPECT_EQ(StationIni("BridgehActive"), "1");
  EXPECT_EQ(m_view.minimizeRequests, 1);  // an enabled record hides the window
  EXPECT_FALSE(m_controller->IsServiceOn());
}

TEST_F(ControllerTest, RunningStationServiceStartsTheServiceAtInitialisation) {
  // Set before Start, because the controller looks at this event during initialisation. Set later,
  // it takes a serviceUpdate signal as well to be noticed, as in the next test.
  m_events.serviceStart->Set();
  Start();
  EXPECT_TRUE(m_controller->IsServiceOn());
  EXPECT_TRUE(m_view.startLatched);
  EXPECT_EQ(m_view.title, "ZEL Bridge - Service is activated");
  EXPECT_EQ(platform::GetPrivateProfileString("Setup", "IsServiceOn", "", m_folders.BridgeIniFile()), "1");
  EXPECT_EQ(m_view.minimizeRequests, 0);  // no records, nothing enabled
}

TEST_F(ControllerTest, ServiceUpdateEventStartsAndStopsTheService) {
  Start();
  // serviceUpdate only says that something changed; the state of serviceStart says what. It must
  // therefore be set or reset first, since the waiting thread may wake at once and read it.
  m_events.serviceStart->Set();
  m_events.serviceUpdate->Set();
  uint64_t code = m_posted.NextControl(5s);
  ASSERT_EQ(code, kControlStartService);
  m_controller->OnBridgeControl(static_cast<uint32_t>(code));
  EXPECT_TRUE(m_controller->IsServiceOn());

  m_events.serviceStart->Reset();
  m_events.serviceUpdate->Set();
  code = m_posted.NextControl(5s);
  ASSERT_EQ(code, kControlStopService);
  m_controller->OnBridgeControl(static_cast<uint32_t>(code));
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(m_view.title, "ZEL Bridge");
  EXPECT_EQ(platform::GetPrivateProfileString("Setup", "IsServiceOn", "", m_folders.BridgeIniFile()), "0");
}

TEST_F(ControllerTest, StationExitEventSavesAndEndsWithoutTouchingBridgehActive) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  m_events.serviceStart->Set();
  Start();
  ASSERT_TRUE(m_controller->IsServiceOn());

  m_events.exit->Set();
  const uint64_t code = m_posted.NextControl(5s);
  ASSERT_EQ(code, kControlExit);
  // The exiting flag is already up when the code arrives, before the window handles it. Without
  // the flag the code would be ignored.
  EXPECT_TRUE(m_controller->IsExiting());
  m_controller->OnBridgeControl(static_cast<uint32_t>(code));

  EXPECT_TRUE(m_view.ended);
  EXPECT_FALSE(m_view.visible);
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
  // Still 1 after the station's own exit; an exit by the user writes 0.
  EXPECT_EQ(StationIni("BridgehActive"), "1");
  std::vector<tagZELClientData> saved;
  ASSERT_TRUE(LoadLinkStore(m_folders.LinkStoreFile(), saved));
  EXPECT_EQ(saved.size(), 1u);

  m_controller.reset();  // the window's destruction joins both threads (they ended on exit)
  EXPECT_FALSE(m_events.ready->IsSet());
  EXPECT_EQ(platform::GetPrivateProfileString("Setup", "IsServiceOn", "", m_folders.BridgeIniFile()), "0");
}

TEST_F(ControllerTest, ExitCodeWithoutTheExitingFlagIsIgnored) {
  Start();
  // The exit event was never set, so the flag is down and the posted code alone must not end the
  // window.
  m_controller->OnBridgeControl(kControlExit);
  EXPECT_FALSE(m_view.ended);
}

TEST_F(ControllerTest, UserWithoutStopRightCannotExit) {
  Start();
  // No station user was set up, so there is no right to stop. The refusal is the only box: the
  // exit question is not asked.
  m_controller->OnCancel();
  ASSERT_EQ(m_view.messages.size(), 1u);
  EXPECT_EQ(m_view.messages[0].text, "No Privilege! Please login as administrator.");
  EXPECT_EQ(m_view.messages[0].icon, MessageIcon::kInformation);
  EXPECT_FALSE(m_view.ended);
  EXPECT_FALSE(m_controller->IsExiting());
  EXPECT_FALSE(m_events.exit->IsSet());
}

TEST_F(ControllerTest, KeepaliveOnEveryEighthTick) {
  Start();
  // The tick count is process-wide, so start-up or an earlier test may have left a signal behind.
  m_events.keepalive->Reset();
  // Any 24 ticks in a row hold three multiples of 8, wherever the count stands at the beginning.
  for (int tick = 1; tick <= 24; ++tick) {
    m_controller->OnTimer();
    // The tick is process-wide; only its multiples of 8 signal.
    int32_t now = 0;
    GetBridgeTick(now);
    // A successful wait has to consume the signal, or the one of tick 8 would still be seen at
    // tick 9.
    EXPECT_EQ(m_events.keepalive->Wait(0), now % 8 == 0) << "tick " << now;
  }
}

TEST_F(ControllerTest, AddIsDisabledFromOneThousandRecords) {
  std::vector<tagZELClientData> records;
  for (int i = 0; i < 1200; ++i) records.push_back(Record(("link" + std::to_string(i)).c_str(), "", false));
  SaveRecords(records);
  Start();
  // Records beyond the limit are still loaded and listed; only adding more is barred.
  EXPECT_EQ(m_view.RowCount(), 1200);
  EXPECT_FALSE(m_view.buttonEnabled[static_cast<int>(ToolButton::kAdd)]);
}


TEST_F(ControllerTest, InitialisationSetsTextsAndAppliesTheStationUsersRights) {
  SetStationUser(kAccountMayConfigure);
  Start();
  EXPECT_EQ(m_view.trayTip, "ZEL Bridge");
  EXPECT_FALSE(m_view.trayBalloon.empty());
  ASSERT_EQ(m_view.tips.size(), 4u);
  EXPECT_EQ(m_view.tips[0], LoadText("IDS_ADD_ZEL"));
  EXPECT_EQ(m_view.tips[3], LoadText("IDS_START_ZEL"));
  EXPECT_EQ(m_controller->User().Name(), "operator");
  EXPECT_TRUE(m_controller->User().MayConfigure());
  EXPECT_FALSE(m_controller->User().MayStop());
  // Delete and Edit follow the selection: nothing is selected yet.
  EXPECT_FALSE(m_view.Enabled(ToolButton::kDelete));
  EXPECT_FALSE(m_view.Enabled(ToolButton::kEdit));
}

TEST_F(ControllerTest, ReadUserCodeTakesTheStationsNewUserAndItsRights) {
  Start();
  EXPECT_FALSE(m_controller->User().MayStop());  // no BridgehID yet

  SetStationUser(kAccountMayStop);
  // The account and the ini change on disk alone; the controller takes up the new rights when it
  // handles this code.
  m_controller->OnBridgeControl(kControlReadUser);
  EXPECT_TRUE(m_controller->User().MayStop());
  EXPECT_FALSE(m_controller->User().MayConfigure());

  // An identity the database does not know withdraws every right.
  ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", "{unknown-user}",
                                                  m_folders.StationIniFile()));
  m_controller->OnBridgeControl(kControlReadUser);
  EXPECT_FALSE(m_controller->User().MayStop());
  EXPECT_TRUE(m_controller->User().Name().empty());

  // Fewer than three characters: no identity at all.
  SetStationUser(kAccountMayStop);
  // Overwrites the identity that SetStationUser has just written, so the account exists but
  // nothing points to it.
  ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", "ab", m_folders.StationIniFile()));
  m_controller->OnBridgeControl(kControlReadUser);
  EXPECT_FALSE(m_controller->User().MayStop());
}

TEST_F(ControllerTest, UserWithStopRightExitsOnYesAndStaysOnNo) {
  GrantAllRights();
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  StartWithService();

  // The scripted reply to the exit question: false is No, true is Yes.
  m_view.answers = {false};
  m_controller->OnCancel();
  EXPECT_EQ(LastMessage(), LoadText("IDS_EXIT_AP"));
  EXPECT_FALSE(m_view.ended);
  EXPECT_FALSE(m_events.exit->IsSet());

  m_view.answers = {true};
  m_controller->OnCancel();
  EXPECT_TRUE(m_view.ended);
  // The user's exit sets the event itself, after the Yes; the No above left it unset.
  EXPECT_TRUE(m_events.exit->IsSet());
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
  EXPECT_EQ(StationIni("BridgehActive"), "0");
  EXPECT_EQ(SavedRecords().size(), 1u);

  // The window's destruction: the link handed over at the stop is destroyed and the transport
  // is stopped.
  m_controller.reset();
  // Waits, because a link handed over at the stop may be destroyed on another thread.
  EXPECT_TRUE(m_backend.WaitDestroyed(1, 5s));
  EXPECT_EQ(m_backend.transportCloses, 1);
}

// Pushes must find no client whose link is going away: the listener stops first.
TEST_F(ControllerTest, DestructionStopsTheListenerBeforeTheLinks) {
  SaveRecords({Record("alpha", "10.0.0.1", true, kModelUniview)});
  StartWithService();
  // Without a running link the order check below would hold for nothing.
  ASSERT_EQ(m_backend.Links().size(), 1u);
  m_controller.reset();
  EXPECT_EQ(m_backend.listenerStops, 1);
  // The count of links already destroyed when the listener stopped: none may be gone by then.
  EXPECT_EQ(m_backend.destroyedAtListenerStop, 0u);
  EXPECT_TRUE(m_backend.Links()[0].destroyed);
}

TEST_F(ControllerTest, FailingTransportFailsTheWindowCreation) {
  m_backend.transportWorks = false;
  // Built by hand, because Start expects OnCreate to succeed.
  BridgeController controller(m_view, m_events, m_folders, m_backend);
  EXPECT_FALSE(controller.OnCreate());
  EXPECT_EQ(m_backend.transportCloses, 0);  // nothing was opened
}

TEST_F(ControllerTest, BalloonCodeShowsTheBalloonAgainAndUnknownCodesAreIgnored) {
  Start();
  m_controller->OnBridgeControl(kControlShowBalloon);
  m_controller->OnBridgeControl(0x999);
  // One balloon for two codes: the unknown one adds nothing.
  EXPECT_EQ(m_view.balloons, 1);
  EXPECT_FALSE(m_view.ended);
  EXPECT_FALSE(m_controller->IsServiceOn());
}

}  // namespace
