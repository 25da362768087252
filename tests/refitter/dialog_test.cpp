// The progress dialog over a real patch run: seven steps, the success text, the OK button,
// message boxes on failure, and keys that must not end it. Runs offscreen unless a platform
// is given; with QB_REFITTER_SCREENSHOT set it saves the finished dialog there.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>

#include "refitter/refitter_dlg.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using namespace std::chrono_literals;

// Runs the event loop in passes limited to 20 ms, because the dialog moves on only while events
// are handled. The condition is tested before the time limit, and running out of time gives false,
// which the callers turn into a failed test.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// m_root is built from m_temp, so m_temp has to be declared first; members are initialized in that
// order.
class Dialog : public ::testing::Test {
 protected:
  Dialog() : m_root(m_temp / "root") {
    WriteFile(m_temp / "install/ZEL.exe", "old");
    WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  }
  // Only the Path value differs between the tests: an existing folder for success, a missing one
  // for failure. ZEL.exe is plain text without version information, hence IsCheckVer=0.
  refitter::PatchEnvironment Environment(const std::string& path) {
    BuildContainer(m_temp / "patch.exe",
                   "[Info]\nCaption=ZEL patch\nPath=" + path + "\nFileName=ZEL.exe\nIsCheckVer=0\nZipName=AP12\n",
                   m_temp / "payload");
    return {m_temp / "patch.exe", m_temp / "root/var/lib/Quenbrook/Templates", m_temp / "root/etc/quenbrook", false};
  }

  TempFolder m_temp;
  ScopedRoot m_root;
};

TEST_F(Dialog, FillsInSevenStepsAndWaitsForOk) {
  refitter::CRefitterDlg dialog(Environment((m_temp / "install").string()));
  std::vector<int> positions;
  // Connected before show, so that the first step is not missed. valueChanged fires only when the
  // value changes, so the list also proves that the bar does not jump or go back.
  QObject::connect(dialog.Progress(), &QProgressBar::valueChanged, [&](int v) { positions.push_back(v); });
  // Stands for "not finished", as no end code is negative here.
  int result = -1;
  QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
  dialog.show();
  EXPECT_EQ(dialog.Text()->text(), "Please Waitting...");
  EXPECT_TRUE(dialog.Button()->isHidden());

  ASSERT_TRUE(WaitFor([&] { return dialog.Button()->isVisible(); }));
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(dialog.Progress()->maximum(), 7);
  EXPECT_EQ(dialog.Progress()->value(), 7);
  EXPECT_EQ(dialog.Text()->text(), "Updated successfully.");
  EXPECT_EQ(ReadFile(m_temp / "install/ZEL.exe"), "new");

  if (const char* shot = std::getenv("QB_REFITTER_SCREENSHOT")) {
    EXPECT_TRUE(dialog.grab().save(shot));
  }

  // Neither Enter nor Escape nor closing ends it; the button does.
  for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so the event may live on the stack.
    QApplication::sendEvent(&dialog, &press);
  }
  dialog.close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(result, -1);
  dialog.Button()->click();
  EXPECT_EQ(result, 0);
}

TEST_F(Dialog, FailureShowsItsTextUnderTheCaptionThenEndsWithItsCode) {
  refitter::CRefitterDlg dialog(Environment("/no/such/folder"));
  int result = -1;
  QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
  QString seen;
  QTimer answer;
  // A message box runs its own event loop until it is answered, and the test's code would wait
  // behind it. The timer still fires inside that loop, notes title and text, and accepts the box.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen = box->windowTitle() + ": " + box->text();
      box->accept();
    }
  });
  answer.start(10);
  dialog.show();
  ASSERT_TRUE(WaitFor([&] { return result != -1; }));
  EXPECT_EQ(result, 3);
  EXPECT_EQ(seen, "ZEL patch: Cann't find the software!");
  EXPECT_FALSE(std::filesystem::exists(m_temp / "patch.log"));
}

}  // namespace

int main(int argc, char** argv) {
  // Has to happen before QApplication is created, which picks its platform then; a value set by
  // the caller wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
