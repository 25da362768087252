// The window classes, offscreen: bitmap buttons, the tray dialog, the client dialog and the
// main window's list handling.

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bridge/shell/bmp_button.h"
#include "bridge/shell/bridge_dialog.h"
#include "bridge/shell/health_art.h"
#include "bridge/shell/link_list.h"
#include "bridge/shell/setup_client_dialog.h"
#include "bridge/shell/tray_dialog.h"
#include "controller_fixture.h"

namespace {

using namespace std::chrono_literals;

// One application for every test, made before the first and gone before static destruction.
class QtEnvironment : public ::testing::Environment {
 public:
  // The platform is set before the application is built, because Qt chooses its platform plugin in
  // that constructor.
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
  }
  void TearDown() override { m_app.reset(); }

 private:
  // QApplication keeps a reference to the count and uses the argument array for as long as it
  // lives. They are therefore members, declared before m_app, and not locals of SetUp.
  int m_argc = 1;
  char m_name[32] = "bridge_shell_widget_tests";
  // Ends with a null pointer, as the argv of main does.
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialisation.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Records what the dialog asks of the notification area. The dialog owns it, so the tests keep a
// plain pointer that is good while the dialog lives.
class FakeTray : public TrayIcon {
 public:
  // With available set to false it plays a desktop without a notification area: it refuses and
  // counts nothing.
  bool Show() override {
    if (!available) return false;
    ++shows;
    shown = true;
    return true;
  }
  void Hide() override { shown = false; }
  void SetTip(const QString& text) override { tip = text; }
  void SetIcon(const QIcon& given) override { icon = given; }
  void ShowBalloon(const QString& text, int timeoutMs) override {
    balloons.push_back(text);
    lastTimeout = timeoutMs;
  }
  // Runs the dialog's callback directly, without the event queue, so the effect can be checked on
  // the next line.
  void Click(Click click) { onClick(click, QPoint(1, 1)); }

  bool available = true;
  bool shown = false;
  // Counts successful Show calls and is not lowered by Hide, so a second icon would be noticed.
  int shows = 0;
  QString tip;
  QIcon icon;
  QStringList balloons;
  int lastTimeout = 0;
};

// Processes queued events until the condition holds or the deadline passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds returns without
  // handling any event. The limit is approximate, as a pass may spend about 20 ms or the length of
  // a slow handler.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QRgb StripPixel(const char* strip, int image, int x, int y) {
  // The images of a strip stand side by side. With an image size of 22, image 2 and x 11 give
  // column 2 * 22 + 11 = 55.
  return QImage(strip).pixel(image * CBmpButton::kImageSize + x, y);
}

TEST(BmpButtonTest, DrawsTheImageOfItsStateAndStaysPressedWhileLatched) {
  CBmpButton button;
  ASSERT_TRUE(button.Setup(":/bridge/button_start.png"));
  EXPECT_EQ(button.size(), QSize(22, 22));
  EXPECT_EQ(button.CurrentImage(), CBmpButton::kNormal);

  // The enter and leave events are sent by hand, so the result does not depend on where a pointer
  // happens to be.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&button, &enter);
  EXPECT_EQ(button.CurrentImage(), CBmpButton::kHover);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.CurrentImage(), CBmpButton::kNormal);

  // Latched (the service runs): pressed wherever the mouse is, never the hover image.
  button.SetLatched(true);
  QApplication::sendEvent(&button, &enter);
  EXPECT_EQ(button.CurrentImage(), CBmpButton::kPressed);
  // Compares what is really painted with the strip, image 2 being the pressed one, and not just
  // the state the button reports.
  const QImage latched = button.grab().toImage();
  EXPECT_EQ(latched.pixel(11, 11), StripPixel(":/bridge/button_start.png", 2, 11, 11));

  button.SetLatched(false);
  button.setEnabled(false);
  EXPECT_EQ(button.CurrentImage(), CBmpButton::kDisabled);
  const QImage disabled = button.grab().toImage();
  EXPECT_EQ(disabled.pixel(11, 11), StripPixel(":/bridge/button_start.png", 3, 11, 11));
  // Guards the two pixel checks: if both images had the same colour here, they would prove
  // nothing.
  EXPECT_NE(disabled.pixel(11, 11), latched.pixel(11, 11));

  CBmpButton missing;
  // A missing strip makes Setup fail, but the button keeps its size, so a layout around it does
  // not collapse.
  EXPECT_FALSE(missing.Setup(":/bridge/no_such_strip.png"));
  EXPECT_EQ(missing.size(), QSize(22, 22));
}

TEST(TrayDialogTest, MinimiseHidesIntoTheTrayAndALeftClickBringsItBack) {
  auto trayOwned = std::make_unique<FakeTray>();
  // Taken before the pointer is moved into the dialog; afterwards trayOwned is empty.
  FakeTray* tray = trayOwned.get();
  CTrayDialog dialog(nullptr, std::move(trayOwned));
  // 200 characters go in and 127 must come out: the dialog cuts the tip before it reaches the
  // tray.
  dialog.SetTrayTip(QString(200, 't'));
  dialog.SetBalloonText("ready");
  EXPECT_EQ(tray->tip.size(), 127);
  dialog.show();

  dialog.showMinimized();
  // Hiding may follow the minimise through queued events, hence the wait instead of a direct
  // check.
  ASSERT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
  EXPECT_TRUE(dialog.IsIconShown());
  EXPECT_EQ(tray->balloons, QStringList{"ready"});
  EXPECT_EQ(tray->lastTimeout, 1000);
  // The minimised flag has to be cleared, or the window would come back minimised when it is shown
  // again.
  EXPECT_FALSE(dialog.windowState() & Qt::WindowMinimized);

  // A second minimise finds the icon shown: no second icon.
  EXPECT_FALSE(dialog.ShowIcon());
  EXPECT_EQ(tray->shows, 1);

  tray->Click(TrayIcon::Click::kRight);  // does nothing visible
  // Neither this nor the right click may restore the window; that is left to the single left click
  // further down.
  tray->Click(TrayIcon::Click::kLeftDouble);
  EXPECT_FALSE(dialog.isVisible());

  dialog.ShowBalloonAgain();
  // One balloon came from the minimise, the second from the call above.
  EXPECT_EQ(tray->balloons.size(), 2);

  // The restore does two things together: the window is shown and the icon goes, so the next
  // minimise can add it again.
  tray->Click(TrayIcon::Click::kLeft);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.IsIconShown());
  EXPECT_FALSE(tray->shown);
}

TEST(TrayDialogTest, WithoutANotificationAreaMinimiseIsTheOrdinaryOne) {
  auto trayOwned = std::make_unique<FakeTray>();
  // Set before the dialog takes the tray, so that no attempt to show an icon can succeed.
  trayOwned->available = false;
  CTrayDialog dialog(nullptr, std::move(trayOwned));
  dialog.show();
  dialog.showMinimized();
  // Gives queued handling of the minimise a chance to run; a window wrongly hidden in the tray
  // would show up in the checks that follow.
  QCoreApplication::processEvents();
  EXPECT_FALSE(dialog.IsIconShown());
  // The flag stays set here, unlike in the test above. Without an icon a hidden window could not
  // be brought back, so it must remain an ordinary minimised one.
  EXPECT_TRUE(dialog.windowState() & Qt::WindowMinimized);
}

class RecordingClientDialog : public CSetupClientDlg {
 public:
  std::vector<std::string> refusals;

 protected:
  // Keeps the message in place of showing it, so accept() returns without anybody having to answer
  // and the test can read the text.
  void ShowRefusal(const std::string& message) override { refusals.push_back(message); }
};

class ClientDialogTest : public ControllerTest {
 protected:
  void SetUp() override {
      ControllerTest::SetUp();
  }
};

TEST_F(ClientDialogTest, RefusedOkShowsTheMessageAndFocusesTheField) {
  RecordingClientDialog dialog;
  // The check knows the name in lower case only. "Taken" is typed below and still refused, so the
  // dialog folds the case before asking, while the message repeats the name as typed.
  dialog.SetMode({false, "", [](const std::string& key) { return key == "taken"; }});
  dialog.show();
  dialog.activateWindow();
  // A field reports focus only when its window is active, so the focus checks below depend on this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  EXPECT_EQ(dialog.windowTitle().toStdString(), LoadText("IDS_ADD_ZEL"));

  dialog.Field(ClientField::kStationLoginId)->setText("Taken");
  dialog.accept();
  ASSERT_EQ(dialog.refusals.size(), 1u);
  EXPECT_EQ(dialog.refusals[0], "Taken already exists.");
  EXPECT_TRUE(dialog.Field(ClientField::kStationLoginId)->hasFocus());

  dialog.Field(ClientField::kStationLoginId)->setText("fresh");
  dialog.Field(ClientField::kStationPassword)->setText("pw");
  dialog.Field(ClientField::kDeviceAddress)->setText("192.0.2.7");
  // The recorder's login and password are still empty as well; the message shows that the port is
  // complained about first.
  dialog.Field(ClientField::kDevicePort)->setText("");
  dialog.accept();
  EXPECT_EQ(dialog.refusals.back(), "Please enter a number between 1 and 65535.");
  EXPECT_TRUE(dialog.Field(ClientField::kDevicePort)->hasFocus());
  EXPECT_TRUE(dialog.isVisible());

  // The port field takes digits only, five at most; "Default" puts 80 in.
  QTest::keyClicks(dialog.Field(ClientField::kDevicePort), "12a34567");
  // From "12a34567" the letter is dropped, 1 to 5 fill the five places, and 6 and 7 find no room.
  EXPECT_EQ(dialog.Field(ClientField::kDevicePort)->text(), "12345");
  // The button is found by its text in the loaded language, as the test has no other name for it.
  for (auto* button : dialog.findChildren<QPushButton*>()) {
    if (button->text().toStdString() == LoadText("IDS_DEFAULT")) button->click();
  }
  EXPECT_EQ(dialog.Field(ClientField::kDevicePort)->text(), "80");

  dialog.Field(ClientField::kDeviceLoginId)->setText("admin");
  dialog.Field(ClientField::kDevicePassword)->setText("secret");
  auto* model = dialog.findChild<QComboBox*>();
  ASSERT_NE(model, nullptr);
  model->setCurrentIndex(1);
  EXPECT_EQ(dialog.ModelIndex(), 1);
  // Free text that is not a choice of the list gives -1. The index is set again afterwards so that
  // the accepted record carries a model.
  model->setEditText("Other");
  EXPECT_EQ(dialog.ModelIndex(), -1);
  model->setCurrentIndex(1);
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The record is read after the dialog was accepted, to show that the texts reached its fields
  // and that the port became a number.
  EXPECT_EQ(FieldText(dialog.Record().szStationLoginId), "fresh");
  EXPECT_EQ(dialog.Record().wDevicePort, 80);
  EXPECT_EQ(dialog.Record().nModel, 1);
}

TEST_F(ClientDialogTest, ReadOnlyDialogLeavesOnlyCancel) {
  RecordingClientDialog dialog;
  auto record = Record("alpha", "10.0.0.1", true);
  dialog.SetRecord(record);
  // Edit mode with the record's own key. No check for taken names is passed, since the dialog is
  // closed without an accepted OK.
  dialog.SetMode({true, "alpha", {}});
  dialog.SetReadOnly(true);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle().toStdString(), LoadText("IDS_EDIT_ZEL"));
  EXPECT_EQ(dialog.Field(ClientField::kDeviceAddress)->text(), "10.0.0.1");
  for (auto field : {ClientField::kStationLoginId, ClientField::kStationPassword, ClientField::kDeviceAddress,
                     ClientField::kDevicePort, ClientField::kDeviceLoginId, ClientField::kDevicePassword}) {
    EXPECT_FALSE(dialog.Field(field)->isEnabled());
  }
  EXPECT_FALSE(dialog.findChild<QComboBox*>()->isEnabled());
  for (auto* button : dialog.findChildren<QPushButton*>()) {
    const bool cancel = button->text().contains("Cancel");
    // Works in both directions: Cancel must be enabled and each other button must not be.
    EXPECT_EQ(button->isEnabled(), cancel) << button->text().toStdString();
  }
  QTest::keyClick(&dialog, Qt::Key_Return);  // Enter does nothing
  EXPECT_TRUE(dialog.isVisible());
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

class MainWindowTest : public ControllerTest {
 protected:
  void SetUp() override {
      ControllerTest::SetUp();
  }
  // The exit event is set and the window destroyed before the base class cleans up, because the
  // window was built on the fixture's events, folders and backend.
  void TearDown() override {
    m_events.exit->Set();
    m_dialog.reset();
    ControllerTest::TearDown();
  }
  // Saved records, and the start event where a test wants the service on, have to be in place
  // before this call: Create builds the window from them. The window owns the tray, so m_tray is
  // valid as long as m_dialog is.
  CZELBridgeDlg& Open() {
    auto trayOwned = std::make_unique<FakeTray>();
    m_tray = trayOwned.get();
    m_dialog = std::make_unique<CZELBridgeDlg>(m_events, m_folders, m_backend, std::move(trayOwned));
    EXPECT_TRUE(m_dialog->Create());
    m_dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    return *m_dialog;
  }
  // Finds a row by login, so the tests need not assume an order of the list. It gives -1 when
  // there is none, and reads m_dialog, so Open comes first.
  int Row(const char* login) {
    for (int row = 0; row < m_dialog->RowCount(); ++row) {
      if (m_dialog->RowText(row, ListColumn::kLoginId) == login) return row;
    }
    return -1;
  }

  FakeTray* m_tray = nullptr;
  std::unique_ptr<CZELBridgeDlg> m_dialog;
};

TEST_F(MainWindowTest, TickBoxClicksGoThroughTheControllerAndTheSpaceBarTogglesNothing) {
  SaveRecords({Record("alpha", "10.0.0.1", false), Record("bravo", "10.0.0.2", false)});
  CZELBridgeDlg& dialog = Open();
  LinkList* list = dialog.List();
  ASSERT_EQ(dialog.RowCount(), 2);
  EXPECT_EQ(list->horizontalHeaderItem(1)->text().toStdString(), LoadText("IDS_LOGIN_ID"));

  const int alpha = Row("alpha");
  // Mouse events of an item view go to its viewport, and the rectangles of the list are in the
  // viewport's coordinates.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->TickBoxRect(alpha).center());
  EXPECT_TRUE(dialog.IsRowChecked(alpha));
  // The box and the record must agree; a tick that changed just the drawing would be lost when the
  // links are saved.
  EXPECT_EQ(dialog.RowRecord(alpha)->wEnabled, 1);

  // A click on the row's text selects it and ticks nothing.
  const int bravo = Row("bravo");
  // Column 2 lies well away from the tick box, so this is a plain selection.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(bravo, 2)).center());
  EXPECT_EQ(dialog.SelectedRow(), bravo);
  EXPECT_FALSE(dialog.IsRowChecked(bravo));
  EXPECT_TRUE(dialog.Button(ToolButton::kEdit)->isEnabled());

  // The row "bravo" is selected at this point, so a list that toggles on the space bar, as Qt's
  // item views do with checkable items, would tick it.
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_FALSE(dialog.IsRowChecked(bravo));
  EXPECT_EQ(dialog.RowRecord(bravo)->wEnabled, 0);
}

// The colour of a level, as drawn: the pixel at the centre of its dot.
QRgb DotColour(const QIcon& icon, int size) {
  const QImage image = icon.pixmap(size, size).toImage();
  // The middle is taken from the image and not from the asked size, since a pixmap may be larger
  // on a screen with a higher pixel ratio.
  return image.pixel(image.width() / 2, image.height() / 2);
}

// The status column keeps its letters and shows each running link's level in colour with a
// dot; the tray icon carries the worst level and its tip the summary. With QB_SHELL_SCREENSHOTS
// naming a folder, the window and the tray's icons are saved there.
TEST_F(MainWindowTest, StatusColumnAndTrayShowTheLinksHealth) {
  using health::HealthLevel;
  // Four links are ticked and "office-nvr" is not, which gives the row for the level kOff.
  SaveRecords({Record("dock-nvr", "127.0.0.2", true), Record("gate-nvr", "127.0.0.3", true),
               Record("lobby", "10.1.4.9", true), Record("office-nvr", "10.1.4.7", false),
               Record("warehouse", "192.168.10.40", true)});
  // Set before the window opens, so the service is on by the time Create returns.
  m_events.serviceStart->Set();
  CZELBridgeDlg& dialog = Open();
  ASSERT_TRUE(dialog.Controller().IsServiceOn());
  m_backend.SetLevel("dock-nvr", HealthLevel::kHealthy);
  m_backend.SetLevel("gate-nvr", HealthLevel::kHealthy);
  m_backend.SetLevel("lobby", HealthLevel::kDegraded);
  m_backend.SetLevel("warehouse", HealthLevel::kDown);
  // Two links report that they are connected and get the letter O. Nothing is reported for
  // "warehouse", so it keeps its X. The link number passed is the row.
  dialog.Controller().OnLinkState(static_cast<uint64_t>(Row("dock-nvr")), true);
  dialog.Controller().OnLinkState(static_cast<uint64_t>(Row("gate-nvr")), true);
  // The timer's work is called directly instead of waiting for it, so that the list takes up the
  // levels set in the backend.
  dialog.Controller().OnTimer();

  // One row for each level; "gate-nvr" is left out because it has the same level as "dock-nvr".
  const std::pair<const char*, HealthLevel> rows[] = {{"dock-nvr", HealthLevel::kHealthy},
                                                      {"lobby", HealthLevel::kDegraded},
                                                      {"warehouse", HealthLevel::kDown},
                                                      {"office-nvr", HealthLevel::kOff}};
  std::set<QRgb> colours;
  for (const auto& [login, level] : rows) {
    const QTableWidgetItem* item = dialog.List()->item(Row(login), 0);
    EXPECT_EQ(item->foreground().color(), HealthColour(level)) << login;
    EXPECT_EQ(DotColour(item->icon(), 16), HealthColour(level).rgb()) << login;
    EXPECT_EQ(item->toolTip().toStdString(), LoadText(HealthLevelKey(level))) << login;
    colours.insert(HealthColour(level).rgb());
  }
  EXPECT_EQ(colours.size(), 4u);  // four levels, four colours
  EXPECT_EQ(dialog.RowText(Row("dock-nvr"), ListColumn::kStatus), "O");  // the letters stay
  EXPECT_EQ(dialog.RowText(Row("warehouse"), ListColumn::kStatus), "X");

  // The summary is passed in by hand and goes to the tip unchanged; it need not match the levels
  // set above.
  dialog.ShowHealth(HealthLevel::kDown, "4 links: 2 healthy, 2 down (lobby: recorder refused the login)");
  EXPECT_EQ(m_tray->tip.toStdString(), "4 links: 2 healthy, 2 down (lobby: recorder refused the login)");
  // The worst level's dot in the icon's lower right corner (at 32 pixels a dot of 20, its
  // centre at 22, 22).
  EXPECT_EQ(m_tray->icon.pixmap(32, 32).toImage().pixel(22, 22), HealthColour(HealthLevel::kDown).rgb());
  dialog.ShowHealth(HealthLevel::kHealthy, "4 links: 4 healthy, 0 down");
  // The same pixel again after a better level, which shows that the icon is drawn anew and does
  // not keep the old dot. A dot of 20 in the corner of 32 starts at 12, so its centre is 12 + 10 =
  // 22.
  EXPECT_EQ(m_tray->icon.pixmap(32, 32).toImage().pixel(22, 22), HealthColour(HealthLevel::kHealthy).rgb());

  if (const char* shots = std::getenv("QB_SHELL_SCREENSHOTS")) {
    // These notes matter for the saved picture alone; no check reads them.
    const std::pair<const char*, const char*> notes[] = {{"dock-nvr", "N8S16-P [00:23:63:6A:1B:2C]"},
                                                         {"gate-nvr", "N8S16-P [00:23:63:6A:1B:3D]"},
                                                         {"lobby", "NVR-Sim []"},
                                                         {"warehouse", "Can't connect to Zonal Event Link!"}};
    for (const auto& [login, note] : notes) {
      m_backend.SetNote(login, note);
      dialog.Controller().OnLinkNote(static_cast<uint64_t>(Row(login)));
    }
    // The highlight of a selected row would cover the colours in the picture.
    dialog.List()->clearSelection();
    EXPECT_TRUE(dialog.grab().save(QString("%1/main-window.png").arg(shots)));
    // Four cells of 56, each with an icon of 48 and 4 free pixels on every side. The icons start
    // at x 4, 60, 116 and 172, and the last ends at 220 of 224.
    QImage icons(4 * 56, 56, QImage::Format_ARGB32);
    // A new QImage has undefined contents, so it is cleared before anything is painted over it.
    icons.fill(Qt::transparent);
    QPainter painter(&icons);
    int x = 4;
    for (HealthLevel level : {HealthLevel::kHealthy, HealthLevel::kDegraded, HealthLevel::kDown, HealthLevel::kOff}) {
      painter.drawPixmap(x, 4, IconWithHealth(dialog.windowIcon(), level).pixmap(48, 48));
      x += 56;
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    EXPECT_TRUE(icons.save(QString("%1/tray-icons.png").arg(shots)));
  }
}

TEST_F(MainWindowTest, DoubleClickOpensTheClientDialogForTheRow) {
  SaveRecords({Record("alpha", "10.0.0.1", false)});
  CZELBridgeDlg& dialog = Open();
  LinkList* list = dialog.List();
  std::string shownLogin;
  bool readOnly = false;
  // Queued before the double click, because the click does not return while the modal dialog is
  // open. The timer fires inside that dialog's own event loop, looks at it and closes it.
  QTimer::singleShot(0, [&] {
    auto* client = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    auto* setup = dynamic_cast<CSetupClientDlg*>(client);
    if (setup != nullptr) {
      shownLogin = setup->Field(ClientField::kStationLoginId)->text().toStdString();
      readOnly = !setup->Field(ClientField::kStationLoginId)->isEnabled();
    }
    // Any dialog is closed, even one of the wrong type. Otherwise the test would hang instead of
    // failing at the checks below.
    if (client != nullptr) client->reject();
  });
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0, 1)).center());
  EXPECT_EQ(shownLogin, "alpha");
  EXPECT_TRUE(readOnly);  // the fixture's user has no configure right

  // A double click on the tick box is answered and does nothing more.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->TickBoxRect(0).center());
  // No timer is waiting to close a dialog this time, so one that opened would already have held up
  // the click above.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainWindowTest, ServiceLatchesTheStartButtonAndLinkMessagesReachTheList) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  // The service is already on when the window opens, so the start button has to come up latched
  // without a click.
  m_events.serviceStart->Set();
  CZELBridgeDlg& dialog = Open();
  ASSERT_TRUE(dialog.Controller().IsServiceOn());
  EXPECT_TRUE(dialog.Button(ToolButton::kStart)->IsLatched());
  EXPECT_EQ(dialog.windowTitle().toStdString(), "ZEL Bridge - Service is activated");
  // The link is ticked but has not reported a connection yet, so its letter is X.
  EXPECT_EQ(dialog.RowText(0, ListColumn::kStatus), "X");

  // A link thread posts; the window shows it on its own thread.
  std::thread([] { PostToMainWindow(UM_LINKSTATE, 0, 1); }).join();
  // After the join the message has been posted, but it is handled when this thread runs its event
  // loop, which WaitFor does.
  ASSERT_TRUE(WaitFor([&] { return dialog.RowText(0, ListColumn::kStatus) == "O"; }));
  // The note is put in the backend before the message is posted. The message carries just numbers,
  // so the text has to be there when the window looks it up.
  m_backend.SetNote("alpha", "NVR [00:11:22:33:44:55]");
  std::thread([] { PostToMainWindow(UM_LINKNOTE, 0, 1); }).join();
  ASSERT_TRUE(WaitFor([&] { return dialog.RowText(0, ListColumn::kNote) == "NVR [00:11:22:33:44:55]"; }));

  // An enabled record hides the window into the tray at start.
  ASSERT_TRUE(WaitFor([&] { return !dialog.isVisible(); }));
  EXPECT_TRUE(dialog.IsIconShown());
  // No health summary has been shown in this test, so the tip is still the plain name.
  EXPECT_EQ(m_tray->tip.toStdString(), "ZEL Bridge");
}

// The station ends the bridge while a message box waits for an answer nobody gives (the window
// of a service is seen by no one): the box goes and the window's loop ends.
TEST_F(MainWindowTest, TheStationsExitClosesABoxNobodyAnswers) {
  CZELBridgeDlg& dialog = Open();
  bool boxWasUp = false;
  bool watchdogFired = false;
  // Escape: "no privilege" for this user.
  QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
  // The Escape handler is still inside the message box when this second timer fires, since the box
  // runs its own event loop. So the box can be seen here and the exit signalled while it is
  // waiting.
  QTimer::singleShot(0, &dialog, [&] {
    QWidget* box = QApplication::activeModalWidget();
    // The main window runs modally through exec as well, so it has to be told apart from the box
    // on top of it.
    boxWasUp = box != nullptr && box != &dialog;
    m_events.exit->Set();
  });
  // A way out if the exit does not close the box: after 15 seconds each visible dialog is
  // rejected, so the test fails on watchdogFired and does not hang.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    watchdogFired = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* open = qobject_cast<QDialog*>(widget); open != nullptr && open->isVisible()) open->reject();
    }
  });
  watchdog.start(15000);
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_TRUE(boxWasUp);
  EXPECT_FALSE(watchdogFired);
  EXPECT_TRUE(dialog.Controller().HasExited());
  // The published handle is taken back to "0" on exit, so nobody posts to a window that is gone.
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
}

// The language ids of the shipped file: its built-in ones and those of its extra table.
std::vector<std::string> ShippedLanguageIds() {
  pugi::xml_document file;
  std::vector<std::string> ids;
  // A file that cannot be loaded gives an empty list, which the caller treats as a failure.
  if (!file.load_file(QB_SHIPPED_LANGUAGE_FILE)) return ids;
  const pugi::xml_node root = file.document_element();
  // For the built-in languages the id is the name of the element, not its text.
  for (pugi::xml_node name : root.child("IDS_LANGUAGE").children()) ids.push_back(name.name());
  const pugi::xml_node extra = root.child("IDS_NEW_LANGUAGE");
  // Counts from 1 and stops at the first gap: with LAN_XMLID_1, LAN_XMLID_2 and LAN_XMLID_4 in the
  // table, the last is not read. Here the id is the element's text.
  for (int n = 1; extra.child(("LAN_XMLID_" + std::to_string(n)).c_str()); ++n) {
    ids.push_back(extra.child(("LAN_XMLID_" + std::to_string(n)).c_str()).text().get());
  }
  return ids;
}

// In every language of the file each list header fits its column (never narrower than the
// list's own widths), and every label and button of the client dialog gets the width its text
// needs. With QB_SHELL_SCREENSHOTS naming a folder, both windows are saved there per language.
TEST_F(MainWindowTest, EveryHeaderAndLabelFitsInEveryShippedLanguage) {
  SaveRecords({Record("alpha", "10.0.0.1", false)});
  CZELBridgeDlg& dialog = Open();
  const QHeaderView* header = dialog.List()->horizontalHeader();
  // A header leaves this margin on both sides of its text, hence twice the style's value.
  const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  // The lower limits of the columns, in the same order as the keys below; the two arrays must be
  // changed together.
  constexpr int kListWidths[kListColumnCount] = {60, 160, 160, 80, 300};
  constexpr const char* kHeaderKeys[kListColumnCount] = {"IDS_STATUS", "IDS_LOGIN_ID", "IDS_DEVICE_IP",
                                                         "IDS_DEVICE_PORT", "IDS_NOTE"};
  const char* shots = std::getenv("QB_SHELL_SCREENSHOTS");
  const std::vector<std::string> ids = ShippedLanguageIds();
  // Without this an unreadable file would let the test pass with no language checked.
  ASSERT_FALSE(ids.empty());
  // The language choice is written to an ini file in this folder, so the folder has to exist
  // before the first write.
  std::filesystem::create_directories(m_root / "etc/quenbrook");
  for (const std::string& id : ids) {
    ASSERT_TRUE(platform::WritePrivateProfileString("General", "Lang", std::string_view(id),
                                                    m_root / "etc/quenbrook/VERERIZO.INI"));
    CLanguage language(0x0409);
    ASSERT_TRUE(language.Load(QB_SHIPPED_LANGUAGE_FILE));
    // From here on texts come from an object that lives for one pass of the loop. The fixture's
    // own language is therefore set again at the end of the pass, before this one is destroyed.
    SetTheLanguage(&language);
    std::string headers[kListColumnCount];
    for (int column = 0; column < kListColumnCount; ++column) headers[column] = LoadText(kHeaderKeys[column]);
    // The main window stays open through all languages, so its columns are fitted again on each
    // call and a short language follows a long one.
    dialog.SetColumnHeaders(headers);
    for (int column = 0; column < kListColumnCount; ++column) {
      // Measured with the header's own font, as another font would give a different width.
      const int text = header->fontMetrics().horizontalAdvance(QString::fromStdString(headers[column]));
      EXPECT_GE(dialog.List()->columnWidth(column), text + margins) << id << ": " << headers[column];
      // A short word must not shrink a column below its usual width: a status text of 20 pixels
      // still gets 60.
      EXPECT_GE(dialog.List()->columnWidth(column), kListWidths[column]) << id;
    }

    // Built anew in each pass, after the language was set, so that its labels and buttons carry
    // the new texts.
    RecordingClientDialog client;
    client.SetMode({false, "", {}});
    client.show();
    // The widths below are settled by the layout when the dialog is shown, so they are not read
    // earlier.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&client));
    for (const QLabel* label : client.findChildren<QLabel*>()) {
      // The size hint is what the label needs for its text; a smaller width would cut the words
      // off.
      EXPECT_GE(label->width(), label->sizeHint().width()) << id << ": " << label->text().toStdString();
    }
    for (const QPushButton* button : client.findChildren<QPushButton*>()) {
      EXPECT_GE(button->width(), button->sizeHint().width()) << id << ": " << button->text().toStdString();
    }
    if (shots != nullptr) {
      EXPECT_TRUE(dialog.grab().save(QString("%1/main-%2.png").arg(shots, QString::fromStdString(id))));
      EXPECT_TRUE(client.grab().save(QString("%1/client-%2.png").arg(shots, QString::fromStdString(id))));
    }
    SetTheLanguage(m_language.get());
  }
}

}  // namespace
