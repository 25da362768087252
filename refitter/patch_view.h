#pragma once
// What the patch run needs from its dialogs. The run calls these on its worker thread; an
// implementation that shows widgets hands each call to the user interface thread and waits
// for it (as a dialog's controls are sent messages on Windows), so a call has taken effect when
// it returns. The silent view shows nothing.

#include <filesystem>
#include <string>

namespace refitter {

class PatchView {
 public:
  virtual ~PatchView() = default;
  // Progress range 0..high and position 0.
  virtual void SetProgressRange(int high) = 0;
  // Position plus one.
  virtual void StepProgress() = 0;
  // The success text in place of "Please Waitting...", and the OK button shown.
  virtual void ShowSuccess(const std::string& text) = 0;
  // An OK-only message box with the given title, owned by the progress dialog.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // The modal folder-choice dialog; its only output is [temp] InstallPath in profileFile.
  virtual void ChooseInstallFolder(const std::filesystem::path& profileFile) = 0;
};

// The view of silent mode: nothing is shown and no folder is ever chosen.
class SilentView : public PatchView {
 public:
  void SetProgressRange(int) override {}
  void StepProgress() override {}
  void ShowSuccess(const std::string&) override {}
  void ShowMessage(const std::string&, const std::string&) override {}
  void ChooseInstallFolder(const std::filesystem::path&) override {}
};

}  // namespace refitter
