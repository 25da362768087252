/*
 * Splits the work between two threads: the patch run has its own, while everything that touches a
 * widget is queued as a function and run by the dialog's event loop. A view call blocks the run
 * until its function has returned, so the display follows the run step by step. The dialog ends
 * through done(), called by the OK button after a success or by a posted call carrying the run's
 * code after a failure.
 */
#include "refitter/refitter_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "refitter/get_path_dialog.h"

namespace refitter {
namespace {

const QEvent::Type kRunQueuedCalls = static_cast<QEvent::Type>(QEvent::registerEventType());

// Scale layout units to pixels in whole numbers, multiplying first to keep the fraction: X(190) is
// 285, Y(100) is 162.
int X(int units) { return units * 3 / 2; }
int Y(int units) { return units * 13 / 8; }

}  // namespace

CRefitterDlg::CRefitterDlg(PatchEnvironment environment, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_env(std::move(environment)) {
  setWindowTitle(QString());
  setFixedSize(X(190), Y(100));
  m_text = new QLabel(QStringLiteral("Please Waitting..."), this);
  m_text->setGeometry(X(7), Y(22), X(170), Y(8) + 4);
  m_progress = new QProgressBar(this);
  m_progress->setGeometry(X(7), Y(39), X(170), Y(14));
  m_progress->setTextVisible(false);
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_button = new QPushButton(QStringLiteral("OK"), this);
  m_button->setGeometry(X(70), Y(68), X(50), Y(14));
  m_button->setDefault(true);
  m_button->hide();
  connect(m_button, &QPushButton::clicked, this, [this] { done(kEndOk); });
  // Fires only once an event loop is running, which the run needs to have its calls answered.
  QTimer::singleShot(1, this, [this] { StartRun(); });
}

CRefitterDlg::~CRefitterDlg() = default;

void CRefitterDlg::StartRun() {
  m_worker = std::jthread([this] {
    CPatchRun run(m_env, *this, m_processes);
    RunResult result = run.Run();
    if (result.succeeded) return;  // the user ends the dialog with OK
    // Posted without waiting, so the worker can finish and be joined. The code is copied because
    // result is gone by the time the call runs.
    PostToUiThread([this, code = result.code] { done(code); });
  });
}

void CRefitterDlg::OnUiThread(const std::function<void()>& fn) {
  // Waiting on the dialog's own thread would block the very thread that empties the queue.
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  bool done = false;
  Queue({fn, &done});
  std::unique_lock lock(m_callLock);
  // The predicate covers a call that ran before the wait began as well as spurious wake-ups.
  m_callRan.wait(lock, [&] { return done; });
}

void CRefitterDlg::PostToUiThread(std::function<void()> fn) { Queue({std::move(fn), nullptr}); }

void CRefitterDlg::Queue(Call call) {
  {
    std::lock_guard lock(m_callLock);
    m_calls.push_back(std::move(call));
  }
  QCoreApplication::postEvent(this, new QEvent(kRunQueuedCalls));
}

// The dialog gets no other events of its own types. The event is not read: it is made on the
// worker and handed over inside Qt, where no checker sees it.
void CRefitterDlg::customEvent(QEvent*) { RunQueuedCalls(); }

void CRefitterDlg::RunQueuedCalls() {
  for (;;) {
    Call call;
    {
      // The lock covers only the removal. A call may open a modal box whose event loop enters this
      // function again, and it would deadlock on a lock still held.
      std::lock_guard lock(m_callLock);
      // Normal for a wake-up whose call an earlier pass has already run.
      if (m_calls.empty()) return;
      call = std::move(m_calls.front());
      m_calls.pop_front();
    }
    call.fn();
    if (call.done == nullptr) continue;
    {
      // The flag lives on the waiting thread's stack and may vanish once this lock is released, so
      // it is not touched afterwards.
      std::lock_guard lock(m_callLock);
      *call.done = true;
    }
    m_callRan.notify_all();
  }
}

// Enter and Escape must not end the dialog before the run allows it.
void CRefitterDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CRefitterDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

// QDialog's version would end the dialog with its rejected code.
void CRefitterDlg::reject() {}

void CRefitterDlg::SetProgressRange(int high) {
  OnUiThread([this, high] {
    m_progress->setRange(0, high);
    m_progress->setValue(0);
  });
}

void CRefitterDlg::StepProgress() {
  // QProgressBar ignores values outside its range, so a step too many leaves the bar full.
  OnUiThread([this] { m_progress->setValue(m_progress->value() + 1); });
}

void CRefitterDlg::ShowSuccess(const std::string& text) {
  OnUiThread([this, text] {
    m_text->setText(QString::fromStdString(text));
    m_button->show();
  });
}

void CRefitterDlg::ShowMessage(const std::string& text, const std::string& caption) {
  OnUiThread([this, text, caption] {
    QMessageBox::information(this, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
  });
}

void CRefitterDlg::ChooseInstallFolder(const std::filesystem::path& profileFile) {
  OnUiThread([this, profileFile] {
    CGetPathDialog dialog(profileFile, this);
    // Blocks until the folder dialog closes, and the run waits with it.
    dialog.exec();
  });
}

}  // namespace refitter
