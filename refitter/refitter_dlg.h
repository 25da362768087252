#pragma once
// The progress dialog: "Please Waitting...", a bar of seven steps, and an OK button shown on
// success. Its first timer tick starts the patch run on a worker thread; the dialog itself
// only displays. The run reaches it through PatchView, whose calls are carried to the user
// interface thread and waited for; message boxes and the folder-choice dialog are shown there
// too, modal to this dialog.
//
// Owned by the user interface thread. Owns the worker thread (joined in the destructor, after
// the run has ended the dialog) and the run's process control. The worker's calls wait in
// m_calls, guarded by m_callLock; a posted event only wakes the user interface thread to run
// them, so the hand-over is a lock every thread checker sees, not one inside Qt.

#include <QDialog>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "refitter/patch_run.h"
#include "refitter/patch_view.h"
#include "refitter/process_control.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace refitter {

class CRefitterDlg : public QDialog, private PatchView {
 public:
  explicit CRefitterDlg(PatchEnvironment environment, QWidget* parent = nullptr);
  ~CRefitterDlg() override;

  // For tests that look at the dialog while it runs.
  QProgressBar* Progress() const { return m_progress; }
  QLabel* Text() const { return m_text; }
  QPushButton* Button() const { return m_button; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  void customEvent(QEvent* event) override;

 private:
  struct Call {
    std::function<void()> fn;
    bool* done = nullptr;  // set under m_callLock once fn ran; none when nobody waits
  };

  void StartRun();
  // Runs fn on the user interface thread and waits for it.
  void OnUiThread(const std::function<void()>& fn);
  // Has fn run on the user interface thread without waiting for it.
  void PostToUiThread(std::function<void()> fn);
  void Queue(Call call);
  void RunQueuedCalls();

  void SetProgressRange(int high) override;
  void StepProgress() override;
  void ShowSuccess(const std::string& text) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void ChooseInstallFolder(const std::filesystem::path& profileFile) override;

  PatchEnvironment m_env;
  SystemProcessControl m_processes;
  // Qt children, owned by the dialog; touched on the user interface thread only.
  QLabel* m_text;
  QProgressBar* m_progress;
  QPushButton* m_button;

  std::mutex m_callLock;
  std::condition_variable m_callRan;
  std::deque<Call> m_calls;  // guarded by m_callLock

  std::jthread m_worker;
};

}  // namespace refitter
