// The window's behaviour when files cannot be written, when the process is asked to end by a
// signal, and when its own start-up fails: it says so in the trace, never waits for a person
// who is not there, and never touches the station's events on its own account.

#include <signal.h>

#include <future>

#include "controller_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder entry in place of a file makes every write of that file fail, also for root.
void BlockFile(const fs::path& file) {
  fs::remove(file);
  fs::create_directories(file);
}

class Traces {
 public:
  Traces() { testing::internal::CaptureStderr(); }
  std::string Take() { return testing::internal::GetCapturedStderr(); }
};

TEST_F(ControllerTest, AFailedSaveOnExitIsTracedAndTheExitGoesOn) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  m_events.serviceStart->Set();
  Start();
  BlockFile(m_folders.LinkStoreFile());  // the data file turns into something it cannot replace

  for (bool userExit : {false, true}) {
    SCOPED_TRACE(userExit ? "user exit" : "station exit");
    m_view.messages.clear();
    m_view.ended = false;
    Traces traces;
    if (userExit) {
      m_controller.reset();
      Start();
      GrantAllRights();
      m_controller->OnBridgeControl(kControlReadUser);
      m_view.answers.push_back(true);
      m_controller->OnCancel();
    } else {
      m_events.exit->Set();
      ASSERT_EQ(m_posted.NextControl(5s), kControlExit);
      m_controller->OnBridgeControl(kControlExit);
    }
    const std::string trace = traces.Take();
    EXPECT_TRUE(m_view.ended);
    // Only the exit question of the user's exit: no box about the save.
    EXPECT_EQ(m_view.messages.size(), userExit ? 1u : 0u);
    const std::size_t line = trace.find("[ZELBridge] - The links were not saved: ");
    ASSERT_NE(line, std::string::npos) << trace;
    EXPECT_NE(trace.substr(line, trace.find('\n', line) - line).find(m_folders.LinkStoreFile().string() + ": Is a directory"),
              std::string::npos)
        << trace;
    EXPECT_EQ(StationIni("BridgehWnd"), "0");
    EXPECT_TRUE(fs::is_directory(m_folders.LinkStoreFile()));
    m_events.exit->Reset();
  }
}

TEST_F(ControllerTest, ASaveFailureShowsABoxOnlyToAPersonWhoAskedAndCanSeeIt) {
  SaveRecords({Record("alpha", "10.0.0.1", false)});
  GrantAllRights();
  struct Case {
    const char* what;
    bool byStation;
    bool onRealDisplay;
    bool box;
  };
  const Case cases[] = {
      {"station starts the service", true, true, false},
      {"the user's '>' on a display", false, true, true},
      {"the user's '>' offscreen", false, false, false},
  };
  for (const Case& c : cases) {
    m_controller.reset();
    m_events.serviceStart->Reset();
    fs::remove_all(m_folders.LinkStoreFile());
    SaveRecords({Record("alpha", "10.0.0.1", false)});
    m_view = FakeView{};
    m_view.onRealDisplay = c.onRealDisplay;
    Start();
    m_controller->OnTickBoxClick(0);  // records changed: the start saves them
    BlockFile(m_folders.LinkStoreFile());
    m_events.serviceStart->Set();
    Traces traces;
    if (c.byStation) {
      m_controller->OnBridgeControl(kControlStartService);
    } else {
      m_controller->OnStartStop();
    }
    const std::string trace = traces.Take();
    EXPECT_TRUE(m_controller->IsServiceOn()) << c.what;
    EXPECT_EQ(m_view.messages.size(), c.box ? 1u : 0u) << c.what;
    EXPECT_NE(trace.find("[ZELBridge] - Failed to save data @ start service."), std::string::npos) << trace;
  }
}

TEST_F(ControllerTest, SettingsThatCannotBeWrittenAreSaid) {
  BlockFile(m_folders.StationIniFile());
  BlockFile(m_folders.BridgeIniFile());
  m_events.serviceStart->Set();
  Traces traces;
  Start();
  const std::string trace = traces.Take();
  EXPECT_TRUE(m_controller->IsServiceOn());
  for (const std::string& expected :
       {"[ZELBridge] - Cannot write the window handle (BridgehWnd) to " + m_folders.StationIniFile().string(),
        "[ZELBridge] - Cannot write BridgehActive to " + m_folders.StationIniFile().string(),
        "[ZELBridge] - Cannot write IsServiceOn to " + m_folders.BridgeIniFile().string()}) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
  }
}

TEST_F(ControllerTest, TheStartUpLineNamesVersionFoldersAndLinks) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false),
               Record("charlie", "10.0.0.3", true)});
  Traces traces;
  m_controller = std::make_unique<BridgeController>(m_view, m_events, m_folders, m_backend, "1.2.3.4");
  ASSERT_TRUE(m_controller->OnCreate());
  m_controller->OnInitDialog();
  const std::string trace = traces.Take();
  const std::string expected = "[ZELBridge] Started: version 1.2.3.4, data folder " + m_folders.data.string() +
                               ", install folder " + m_folders.install.string() + ", 3 link(s) loaded, 2 enabled.\n";
  EXPECT_NE(trace.find(expected), std::string::npos) << trace;
}

TEST_F(ControllerTest, ATerminationSignalRunsTheExitStepsWithoutTheStationsExitEvent) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  m_events.serviceStart->Set();
  Start();
  ASSERT_EQ(m_controller->RunningLinkCount(), 1u);

  Traces traces;
  m_controller->OnTerminationSignal(SIGTERM);
  const std::string trace = traces.Take();
  EXPECT_NE(trace.find("[ZELBridge] SIGTERM received"), std::string::npos) << trace;
  EXPECT_TRUE(m_view.ended);
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_TRUE(m_backend.WaitDestroyed(1, 5s));
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
  EXPECT_EQ(StationIni("BridgehActive"), "1");
  EXPECT_EQ(SavedRecords().size(), 1u);
  EXPECT_FALSE(m_events.exit->IsSet());

  // A second signal, or the station's exit arriving meanwhile, changes nothing more.
  m_view.ended = false;
  m_controller->OnTerminationSignal(SIGINT);
  m_controller->OnBridgeControl(kControlExit);
  EXPECT_FALSE(m_view.ended);

  // The threads end on the process's own stop: the destruction returns with the event unset.
  auto destroyed = std::async(std::launch::async, [this] { m_controller.reset(); });
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(m_events.exit->IsSet());
}

// The second work thread cannot be made: the first ends on the process's own stop, and the
// station's exit event stays as it was (a set one would also end the next bridge).
class FailingWork2Controller : public BridgeController {
 public:
  using BridgeController::BridgeController;

 protected:
  std::thread StartThread(std::function<void()> body) override {
    if (++m_started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return BridgeController::StartThread(std::move(body));
  }

 private:
  int m_started = 0;
};

TEST_F(ControllerTest, AWorkThreadThatCannotStartEndsOnlyThisProcess) {
  FailingWork2Controller controller(m_view, m_events, m_folders, m_backend);
  Traces traces;
  auto created = std::async(std::launch::async, [&] { return controller.OnCreate(); });
  ASSERT_EQ(created.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(created.get());
  EXPECT_NE(traces.Take().find("[ZELBridge] -Failed to create work2 thread."), std::string::npos);
  EXPECT_FALSE(m_events.exit->IsSet());
}

TEST_F(ControllerTest, ALinkWhosePasswordCannotBeOpenedSaysItNeedsItAgain) {
  SaveRecords({Record("alpha", "10.0.0.1", false), Record("bravo", "10.0.0.2", false)});
  fs::remove(m_folders.data / "ZELBridge.key");  // as if started without its key
  GrantAllRights();
  Traces traces;
  Start();
  EXPECT_NE(traces.Take().find("stored password(s) in " + m_folders.LinkStoreFile().string()), std::string::npos);
  const std::string enterPassword = LoadText("IDS_ENTER_PW");
  ASSERT_FALSE(enterPassword.empty());
  EXPECT_EQ(m_view.RowText(m_view.FindRow("alpha"), ListColumn::kNote), enterPassword);
  EXPECT_EQ(m_view.RowText(m_view.FindRow("bravo"), ListColumn::kNote), enterPassword);

  // The passwords typed again: the request goes.
  m_view.selected = m_view.FindRow("alpha");
  m_view.dialogScripts.push_back([](ClientDialogRequest& request) {
    SetFieldText(request.record.szStationPassword, "typed-station");
    SetFieldText(request.record.szDevicePassword, "typed-device");
    return true;
  });
  m_controller->OnEdit();
  EXPECT_EQ(m_view.RowText(m_view.FindRow("alpha"), ListColumn::kNote), "");
  EXPECT_EQ(m_view.RowText(m_view.FindRow("bravo"), ListColumn::kNote), enterPassword);
}

}  // namespace
