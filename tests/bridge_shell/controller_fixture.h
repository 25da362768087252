#pragma once
// The main window's controller on a fake view and a fake backend, with an isolated folder
// root, object namespace and language table, and the messages it posts to its own window.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

#include "bridge/config/link_store.h"
#include "bridge/lang/language.h"
#include "bridge/shell/bridge_controller.h"
#include "bridge/support/named_objects.h"
#include "bridge/support/window_messages.h"
#include "fake_backend.h"
#include "fake_view.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/profile.h"
#include "tools/zel-account/account_store.h"

// Messages posted to the main window, handed to the test thread (the "window thread").
class PostedMessages {
 public:
  struct Posted {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
  };

  PostedMessages() {
    SetMainWindowPoster([this](uint32_t message, uint64_t wParam, int64_t lParam) {
      std::lock_guard lock(m_lock);
      m_messages.push_back({message, wParam, lParam});
      m_changed.notify_all();
    });
  }
  ~PostedMessages() { SetMainWindowPoster({}); }

  // The next posted message; message 0 after the deadline.
  Posted Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_messages.empty(); })) return {};
    Posted posted = m_messages.front();
    m_messages.pop_front();
    return posted;
  }
  // The next UM_BRIDGECONTROL code, or 0 after the deadline.
  uint64_t NextControl(std::chrono::milliseconds timeout) {
    Posted posted = Next(timeout);
    return posted.message == UM_BRIDGECONTROL ? posted.wParam : 0;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Posted> m_messages;
};

class ControllerTest : public ::testing::Test {
 protected:
  static constexpr char kUserGuid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_root = std::filesystem::temp_directory_path() /
             ("qb-shell-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(m_root);
    std::filesystem::create_directories(m_root / "install");
    std::filesystem::create_directories(m_root / "data");
    ::setenv("QB_ROOT", m_root.c_str(), 1);
    // Short: the window's endpoint is a socket whose name carries the namespace.
    const std::string tag = std::to_string(::getpid()) + "." + std::to_string(std::hash<std::string>{}(name) % 1000000);
    ::setenv("QB_NAMESPACE", ("shell." + tag + ".").c_str(), 1);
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
    std::filesystem::remove_all(m_root);
  }

  void SaveRecords(const std::vector<tagZELClientData>& records) {
    std::vector<const tagZELClientData*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    ASSERT_TRUE(SaveLinkStore(m_folders.LinkStoreFile(), pointers).ok);
  }
  std::vector<tagZELClientData> SavedRecords() {
    std::vector<tagZELClientData> saved;
    if (!LoadLinkStore(m_folders.LinkStoreFile(), saved)) saved.clear();  // no file: nothing saved
    return saved;
  }

  static tagZELClientData Record(const char* login, const char* device, bool enabled, int model = 1) {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szStationPassword, "station-pw");
    SetFieldText(record.szDeviceAddress, device);
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, "device-pw");
    record.wEnabled = enabled ? 1 : 0;
    record.wDevicePort = 8080;
    record.nModel = model;
    return record;
  }

  // The station's current user, with rights bits of qbcmsact.h.
  void SetStationUser(uint8_t flags) {
    std::string error;
    ASSERT_TRUE(AddUser(m_folders.AccountDatabaseFile(), {kUserGuid, "operator", flags}, error)) << error;
    ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", std::string_view(kUserGuid),
                                                    m_folders.StationIniFile()));
  }
  void GrantAllRights() { SetStationUser(kAccountMayConfigure | kAccountMayStop); }

  BridgeController& Start() {
    // A new window starts with an empty list; rows of an earlier one point into the records
    // of the controller that went with it.
    m_controller.reset();
    m_view.rows.clear();
    m_controller = std::make_unique<BridgeController>(m_view, m_events, m_folders, m_backend);
    EXPECT_TRUE(m_controller->OnCreate());
    m_controller->OnInitDialog();
    return *m_controller;
  }
  // Starts the window with the station's service running, so the service starts too.
  BridgeController& StartWithService() {
    m_events.serviceStart->Set();
    Start();
    EXPECT_TRUE(m_controller->IsServiceOn());
    return *m_controller;
  }

  std::string StationIni(const char* key) {
    return platform::GetPrivateProfileString("General", key, "<none>", m_folders.StationIniFile());
  }
  std::string BridgeIni(const char* section, const char* key) {
    return platform::GetPrivateProfileString(section, key, "<none>", m_folders.BridgeIniFile());
  }
  std::string LastMessage() const {
    return m_view.messages.empty() ? std::string() : m_view.messages.back().text;
  }

  std::filesystem::path m_root;
  BridgeFolders m_folders;
  std::unique_ptr<CLanguage> m_language;
  BridgeEvents m_events;
  FakeView m_view;
  FakeBackend m_backend;
  PostedMessages m_posted;
  std::unique_ptr<BridgeController> m_controller;
};
