#include "bridge/shell/bridge_app.h"

#include <sys/resource.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>

#include "bridge/lang/language.h"
#include "bridge/shell/bridge_backend.h"
#include "bridge/shell/bridge_dialog.h"
#include "bridge/shell/command_line.h"
#include "bridge/support/crash/handler.h"
#include "bridge/support/named_objects.h"
#include "platform/folders.h"
#include "platform/trace.h"
#include "platform/window_message.h"

namespace {

constexpr char kApplicationName[] = "ZEL Bridge";
constexpr uint32_t kInstanceLockWaitMs = 3000;

// A thousand links hold more sockets than the usual soft limit of 1024 allows.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Without a display the window runs on Qt's offscreen platform.
void ChooseDisplayPlatform() {
  if (std::getenv("QT_QPA_PLATFORM") != nullptr) return;
  if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

std::filesystem::path DataFolder() {
  std::error_code ec;
  auto folder = platform::CommonAppDataFolder() / "Quenbrook";
  std::filesystem::create_directories(folder, ec);
  return folder;
}

}  // namespace

bool ActivateRunningInstance() {
  auto handle = platform::FindWindow(kApplicationName);
  if (!handle) return false;
  return platform::PostMessage(*handle, {platform::WM_SYSCOMMAND, platform::SC_RESTORE, 0});
}

CZELBridgeApp::CZELBridgeApp() : m_instanceLock(OpenNamedMutex(kInstanceMutexName)) {}

CZELBridgeApp::~CZELBridgeApp() {
  if (m_instanceLockHeld) m_instanceLock.Unlock();
}

int CZELBridgeApp::Run(int argc, char** argv, BridgeEvents& events,
                       const platform::SYSTEMTIME& processStart) {
  const std::string arguments = ArgumentText(argc, argv);
  if (arguments.empty()) return 0;
  if (!CommandLineAsksForService(arguments, WholeCommandLine(argc, argv))) {
    ActivateRunningInstance();
    return 0;
  }
  if (!m_instanceLock.Lock(kInstanceLockWaitMs)) {
    ActivateRunningInstance();
    return 0;
  }
  m_instanceLockHeld = true;
  RaiseFileLimit();

  const BridgeFolders folders{DataFolder(), platform::InstallFolder()};
  auto language = std::make_unique<CLanguage>();
  language->Load(folders.LanguageFile());
  SetTheLanguage(language.get());
  InstallCrashHandler(folders.install, processStart);

  ChooseDisplayPlatform();
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(kApplicationName);
  QApplication::setQuitOnLastWindowClosed(false);
  {
    BridgeBackend backend;
    CZELBridgeDlg dialog(events, folders, backend);
    if (dialog.Create()) {
      dialog.show();
      dialog.exec();
    }
  }
  SetTheLanguage(nullptr);
  return 0;
}
