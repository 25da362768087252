// The patch program: "refitter" for an interactive run with its progress dialog, "refitter /s"
// for a silent run that shows nothing, needs no display and leaves its outcome in the result
// log. The program's own exit status is 0 either way: patches in the field are called that way.

#include <QApplication>

#include "platform/folders.h"
#include "refitter/patch_run.h"
#include "refitter/patch_view.h"
#include "refitter/process_control.h"
#include "refitter/refitter_dlg.h"

int main(int argc, char** argv) {
  const bool silent = refitter::IsSilentMode(argc, argv);
  refitter::PatchEnvironment environment{platform::ExecutablePath(), platform::CommonTemplatesFolder(),
                                         platform::WindowsFolder(), silent};
  if (silent) {
    refitter::SilentView view;
    refitter::SystemProcessControl processes;
    refitter::CPatchRun(environment, view, processes).Run();
    return 0;
  }
  QApplication app(argc, argv);
  refitter::CRefitterDlg dialog(std::move(environment));
  dialog.exec();
  return 0;
}
