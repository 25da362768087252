/*
 * Takes the bridge from its command line to its exit status. Run answers the options that only
 * print or check, then decides whether this process is to be the bridge or merely raises the
 * window of a running one. The process that gets the instance lock sets up signals, folders,
 * language and crash handler, then Qt, and stays in the dialog's modal loop until that ends. The
 * lock is kept until the CZELBridgeApp object is destroyed, after Run has returned.
 */
#include "bridge/shell/bridge_app.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bridge/lang/language.h"
#include "bridge/shell/bridge_backend.h"
#include "bridge/shell/bridge_commands.h"
#include "bridge/shell/bridge_dialog.h"
#include "bridge/shell/command_line.h"
#include "bridge/shell/config_check.h"
#include "bridge/shell/display_platform.h"
#include "bridge/shell/health_outputs.h"
#include "bridge/support/crash/handler.h"
#include "bridge/support/file_limit.h"
#include "bridge/support/named_objects.h"
#include "platform/file_version.h"
#include "platform/folders.h"
#include "platform/termination_signals.h"
#include "platform/trace.h"
#include "platform/window_message.h"

namespace {

constexpr char kApplicationName[] = "ZEL Bridge";
constexpr uint32_t kInstanceLockWaitMs = 3000;

// The data folder, made when missing; a folder that cannot be made is said, and the bridge runs
// on (its saves then fail, each with its own trace).
std::filesystem::path MakeDataFolder() {
  const std::filesystem::path folder = DataFolderPath();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    platform::TraceF(platform::TraceLevel::kError, "[ZELBridge] - Cannot create the data folder %s: %s",
                     folder.c_str(), ec.message().c_str());
  }
  return folder;
}

std::string ProgramVersion() {
  const std::string version = platform::FileVersionText(platform::ExecutablePath());
  return version.empty() ? "unknown" : version;
}

}  // namespace

std::filesystem::path DataFolderPath() { return DefaultDataFolder(); }

int RunCommandIfGiven(int argc, char** argv) {
  const BridgeCommand* command = FindBridgeCommand(BridgeCommands(), argc, argv);
  if (command == nullptr) return -1;
  return RunBridgeCommand(*command, argc, argv, {DataFolderPath(), platform::InstallFolder()});
}

bool ActivateRunningInstance() {
  auto handle = platform::FindWindow(kApplicationName);
  if (!handle) return false;
  // The message is only posted: true does not mean that the window is already restored.
  return platform::PostMessage(*handle, {platform::WM_SYSCOMMAND, platform::SC_RESTORE, 0});
}

CZELBridgeApp::CZELBridgeApp() : m_instanceLock(OpenNamedMutex(kInstanceMutexName)) {}

CZELBridgeApp::~CZELBridgeApp() {
  // The lock goes with the process in any case.
  if (m_instanceLockHeld) (void)m_instanceLock.Unlock();
}

int CZELBridgeApp::Run(int argc, char** argv, BridgeEvents& events, const platform::SYSTEMTIME& processStart) {
  // Handled before the instance lock is asked for, so these options also work beside a running
  // bridge.
  switch (ParseBridgeOption(argc, argv)) {
    case BridgeOption::kHelp:
      std::fputs(BridgeUsage(BridgeCommands()).c_str(), stdout);
      return kExitOk;
    case BridgeOption::kVersion:
      std::printf("zelbridge %s\n", ProgramVersion().c_str());
      return kExitOk;
    case BridgeOption::kCheck:
      return RunConfigCheck({DataFolderPath(), platform::InstallFolder()}, stdout);
    case BridgeOption::kNone:
      break;
  }
  const std::string arguments = ArgumentText(argc, argv);
  if (arguments.empty()) return kExitOk;
  // Without "Service" the bridge only brings a running one forward; none running is no fault.
  if (!CommandLineAsksForService(arguments, WholeCommandLine(argc, argv))) {
    (void)ActivateRunningInstance();
    return kExitOk;
  }
  // A bridge that is just ending has up to 3000 ms to let go of the lock. If it is still held
  // then, the running bridge is raised and this start ends with status 0.
  if (!m_instanceLock.Lock(kInstanceLockWaitMs)) {
    (void)ActivateRunningInstance();
    return kExitOk;
  }
  m_instanceLockHeld = true;
  // From here an orderly exit saves the links; before, nothing needs saving.
  const auto terminationSignals = platform::TerminationSignals::Install();
  if (!terminationSignals) {
    platform::TraceF(platform::TraceLevel::kWarning,
                     "[ZELBridge] - Cannot catch SIGTERM and SIGINT (%s); they end the bridge without saving.",
                     std::strerror(errno));
  }
  RaiseOpenFileLimit();

  const BridgeFolders folders{MakeDataFolder(), platform::InstallFolder()};
  auto language = std::make_unique<CLanguage>();
  // A language file that cannot be loaded leaves the texts empty; Load traces why.
  (void)language->Load(folders.LanguageFile());
  // The global gets a plain pointer while the unique_ptr here keeps ownership, so it is set back
  // to null before Run returns and the table is freed.
  SetTheLanguage(language.get());
  InstallCrashHandler(folders.install, processStart);

  // Comes before the QApplication, whose constructor settles the platform plugin; a choice made
  // later would have no effect.
  ApplyDisplayChoice();
  // Qt sees the program name alone and so neither interprets nor removes the bridge's own
  // arguments. It keeps referring to both variables, which therefore must outlive the application
  // object.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(kApplicationName);
  QApplication::setQuitOnLastWindowClosed(false);
  int status = kExitOk;
  {
    // The order of these objects matters: they are destroyed in reverse, so the notifier and the
    // outputs go before the dialog, the dialog before the backend, and the registry last. The
    // block ends while the language table and the QApplication still exist.
    health::HealthRegistry registry(ProgramVersion());
    BridgeBackend backend(registry);
    CZELBridgeDlg dialog(events, folders, backend, nullptr, ProgramVersion());
    HealthOutputs outputs(registry, folders, dialog);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (terminationSignals) {
      // Turns a caught signal into an ordinary call from the event loop on the main thread, so the
      // controller does not run inside a signal handler.
      signalNotifier = std::make_unique<QSocketNotifier>(terminationSignals->Fd(), QSocketNotifier::Read);
      QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &dialog, [&] {
        if (const int signal = terminationSignals->Take(); signal != 0) dialog.Controller().OnTerminationSignal(signal);
      });
    }
    if (dialog.Create()) {
      outputs.Start();
      dialog.show();
      dialog.exec();
      outputs.Stopping();
    } else {
      platform::OutputDebugString("[ZELBridge] - The bridge could not start its window and ends.",
                                  platform::TraceLevel::kError);
      status = kExitStartFailed;
    }
  }
  SetTheLanguage(nullptr);
  return status;
}
