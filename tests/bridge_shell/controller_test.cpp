#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "bridge/config/link_store.h"
#include "bridge/lang/language.h"
#include "bridge/shell/bridge_controller.h"
#include "bridge/support/bridge_tick.h"
#include "bridge/support/named_objects.h"
#include "bridge/support/window_messages.h"
#include "fake_view.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Messages posted to the main window, handed to the test thread (the "window thread").
class PostedMessages {
 public:
  PostedMessages() {
    SetMainWindowPoster([this](uint32_t message, uint64_t wParam, int64_t) {
      std::lock_guard lock(m_lock);
      m_messages.push_back({message, wParam});
      m_changed.notify_all();
    });
  }
  ~PostedMessages() { SetMainWindowPoster({}); }

  // The next UM_BRIDGECONTROL code, or 0 after the deadline.
  uint64_t NextControl(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_messages.empty(); })) return 0;
    auto [message, wParam] = m_messages.front();
    m_messages.pop_front();
    return message == UM_BRIDGECONTROL ? wParam : 0;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::pair<uint32_t, uint64_t>> m_messages;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_root = fs::temp_directory_path() / ("qb-shell-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_root);
    fs::create_directories(m_root / "install");
    fs::create_directories(m_root / "data");
    ::setenv("QB_ROOT", m_root.c_str(), 1);
    ::setenv("QB_NAMESPACE", ("shelltest." + std::to_string(::getpid()) + "." + name + ".").c_str(), 1);
    m_folders = {m_root / "data", m_root / "install"};
    m_language = std::make_unique<CLanguage>(0x0409);
    ASSERT_TRUE(m_language->Load(QB_SHIPPED_LANGUAGE_FILE));
    SetTheLanguage(m_language.get());
    m_events.exit = OpenNamedEvent(kExitEventName, true);
    m_events.keepalive = OpenNamedEvent(kKeepaliveEventName, false);
    m_events.ready = OpenNamedEvent(kReadyEventName, true);
    m_events.serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    m_events.serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
    ASSERT_TRUE(m_events.exit && m_events.keepalive && m_events.ready && m_events.serviceStart &&
                m_events.serviceUpdate);
  }
  void TearDown() override {
    // Every path that ends the window sets the exit event first; its threads end on it.
    if (m_events.exit) m_events.exit->Set();
    m_controller.reset();
    SetTheLanguage(nullptr);
    ::unsetenv("QB_ROOT");
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  void SaveRecords(const std::vector<tagZELClientData>& records) {
    std::vector<const tagZELClientData*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    ASSERT_TRUE(SaveLinkStore(m_folders.LinkStoreFile(), pointers).ok);
  }

  static tagZELClientData Record(const char* login, const char* device, bool enabled) {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szDeviceAddress, device);
    record.wEnabled = enabled ? 1 : 0;
    record.wDevicePort = 8080;
    return record;
  }

  BridgeController& Start() {
    m_controller = std::make_unique<BridgeController>(m_view, m_events, m_folders);
    EXPECT_TRUE(m_controller->OnCreate());
    m_controller->OnInitDialog();
    return *m_controller;
  }

  std::string StationIni(const char* key) {
    return platform::GetPrivateProfileString("General", key, "<none>", m_folders.StationIniFile());
  }

  fs::path m_root;
  BridgeFolders m_folders;
  std::unique_ptr<CLanguage> m_language;
  BridgeEvents m_events;
  FakeView m_view;
  PostedMessages m_posted;
  std::unique_ptr<BridgeController> m_controller;
};

TEST_F(ControllerTest, InitialisationListsTheRecordsAndPublishesTheWindow) {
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
  EXPECT_EQ(StationIni("BridgehWnd"), "4242");
  EXPECT_EQ(StationIni("BridgehActive"), "1");
  EXPECT_EQ(m_view.minimizeRequests, 1);  // an enabled record hides the window
  EXPECT_FALSE(m_controller->IsServiceOn());
}

TEST_F(ControllerTest, RunningStationServiceStartsTheServiceAtInitialisation) {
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
  EXPECT_TRUE(m_controller->IsExiting());
  m_controller->OnBridgeControl(static_cast<uint32_t>(code));

  EXPECT_TRUE(m_view.ended);
  EXPECT_FALSE(m_view.visible);
  EXPECT_FALSE(m_controller->IsServiceOn());
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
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
  m_controller->OnBridgeControl(kControlExit);
  EXPECT_FALSE(m_view.ended);
}

TEST_F(ControllerTest, UserWithoutStopRightCannotExit) {
  Start();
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
  m_events.keepalive->Reset();
  for (int tick = 1; tick <= 24; ++tick) {
    m_controller->OnTimer();
    // The tick is process-wide; only its multiples of 8 signal.
    int32_t now = 0;
    GetBridgeTick(now);
    EXPECT_EQ(m_events.keepalive->Wait(0), now % 8 == 0) << "tick " << now;
  }
}

TEST_F(ControllerTest, AddIsDisabledFromOneThousandRecords) {
  std::vector<tagZELClientData> records;
  for (int i = 0; i < 1200; ++i) records.push_back(Record(("link" + std::to_string(i)).c_str(), "", false));
  SaveRecords(records);
  Start();
  EXPECT_EQ(m_view.RowCount(), 1200);
  EXPECT_FALSE(m_view.buttonEnabled[static_cast<int>(ToolButton::kAdd)]);
}

}  // namespace
