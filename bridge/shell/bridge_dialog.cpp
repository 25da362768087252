/*
 * Shows the bridge's main window in Qt and acts as the controller's BridgeView: clicks, timer
 * ticks and messages go to the controller, whose calls come back to change the list, the buttons
 * and the tray. Messages may come from other threads, so Post queues them under a lock and wakes
 * the window thread with a Qt event, and HandlePosted empties the queue there. The first cell of a
 * row carries the pointer to its record, which therefore moves with the row when the list is
 * sorted. Create must succeed before the window is put to use. Closing goes through the controller
 * too, which calls EndDialog once its exit steps have run.
 */
#include "bridge/shell/bridge_dialog.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "bridge/lang/language.h"
#include "bridge/shell/bmp_button.h"
#include "bridge/shell/health_art.h"
#include "bridge/shell/link_list.h"
#include "bridge/shell/setup_client_dialog.h"
#include "bridge/support/window_messages.h"
#include "platform/trace.h"

namespace {

constexpr char kApplicationName[] = "ZEL Bridge";
// Qt hands out the number at run time, so it cannot clash with another event type registered in
// the process.
const QEvent::Type kHandlePosted = static_cast<QEvent::Type>(QEvent::registerEventType());
constexpr int kColumnWidths[kListColumnCount] = {60, 160, 160, 80, 300};
constexpr int kRecordRole = Qt::UserRole;

QString ToQt(const std::string& text) { return QString::fromStdString(text); }

QIcon WindowIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addFile(QString(":/bridge/zelbridge_%1.png").arg(size));
  return icon;
}

}  // namespace

// The controller receives a reference to a window still being built; its constructor only stores
// it, and the controller starts its work in Create.
CZELBridgeDlg::CZELBridgeDlg(BridgeEvents& events, BridgeFolders folders, ServiceBackend& backend,
                             std::unique_ptr<TrayIcon> tray, std::string version)
    : CTrayDialog(nullptr, std::move(tray)),
      m_controller(*this, events, std::move(folders), backend, std::move(version)) {
  setWindowTitle(kApplicationName);
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
  setWindowIcon(WindowIcon());
  SetTrayIcon(IconWithHealth(WindowIcon(), m_trayLevel));
  resize(900, 400);

  // ">" | "+" "-" "/"
  const char* strips[kToolButtonCount] = {":/bridge/button_add.png", ":/bridge/button_delete.png",
                                          ":/bridge/button_edit.png", ":/bridge/button_start.png"};
  for (int i = 0; i < kToolButtonCount; ++i) {
    m_buttons[i] = new CBmpButton(this);
    // A missing image is only traced: the button exists all the same, so its pointer can be used
    // everywhere below.
    if (!m_buttons[i]->Setup(strips[i])) {
      platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] - Cannot load the button image %s", strips[i]);
    }
  }
  auto* tools = new QHBoxLayout;
  tools->setSpacing(1);
  tools->addWidget(Button(ToolButton::kStart));
  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::VLine);
  separator->setFrameShadow(QFrame::Sunken);
  separator->setFixedHeight(CBmpButton::kImageSize);
  tools->addSpacing(2);
  tools->addWidget(separator);
  tools->addSpacing(2);
  tools->addWidget(Button(ToolButton::kAdd));
  tools->addWidget(Button(ToolButton::kDelete));
  tools->addWidget(Button(ToolButton::kEdit));
  tools->addStretch();

  m_list = new LinkList(this);
  m_list->setColumnCount(kListColumnCount);
  for (int column = 0; column < kListColumnCount; ++column) {
    m_list->setColumnWidth(column, kColumnWidths[column]);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  layout->addLayout(tools);
  layout->addWidget(m_list);

  connect(Button(ToolButton::kStart), &QAbstractButton::clicked, this, [this] { m_controller.OnStartStop(); });
  connect(Button(ToolButton::kAdd), &QAbstractButton::clicked, this, [this] { m_controller.OnAdd(); });
  connect(Button(ToolButton::kDelete), &QAbstractButton::clicked, this, [this] { m_controller.OnDelete(); });
  connect(Button(ToolButton::kEdit), &QAbstractButton::clicked, this, [this] { m_controller.OnEdit(); });
  connect(m_list, &QTableWidget::itemSelectionChanged, this, [this] { m_controller.OnSelectionChanged(); });
  connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this](int column) { m_controller.OnColumnClick(column); });
  m_list->onTickBoxClick = [this](int row) { m_controller.OnTickBoxClick(row); };
  m_list->onRowDoubleClick = [this](int row) {
    // OnEdit is given no row, so the double-clicked one is made the selection first.
    m_list->selectRow(row);
    m_controller.OnEdit();
  };
  connect(&m_timer, &QTimer::timeout, this, [this] { m_controller.OnTimer(); });
}

CZELBridgeDlg::~CZELBridgeDlg() {
  HideIcon();
  // The controller and its threads are members and outlive this body, so the poster is removed
  // here; what they post from now on must not reach a window that is being destroyed.
  SetMainWindowPoster({});
  m_timer.stop();
  m_endpoint.reset();
}

bool CZELBridgeDlg::Create() {
  m_endpoint = platform::MessageEndpoint::Create(kApplicationName,
                                                 [this](const platform::WindowMessage& message) { Post(message); });
  if (!m_endpoint) return false;
  // Installed before OnCreate, which starts the threads that post through it.
  SetMainWindowPoster([this](uint32_t message, uint64_t wParam, int64_t lParam) { Post({message, wParam, lParam}); });
  if (!m_controller.OnCreate()) return false;
  m_timer.start(1000);
  // Runs only after OnCreate has succeeded, and needs the endpoint, whose handle it writes to the
  // station's settings.
  m_controller.OnInitDialog();
  return true;
}

// May be called on any thread. The message is queued before the event is posted, so the handler
// that the event wakes finds it.
void CZELBridgeDlg::Post(const platform::WindowMessage& message) {
  {
    std::lock_guard lock(m_postedLock);
    m_posted.push_back(message);
  }
  // Qt takes ownership of the event and deletes it after delivery, so it must come from the heap.
  QCoreApplication::postEvent(this, new QEvent(kHandlePosted));
}

// The window gets no other events of its own types. The event is not read: it is made on the
// posting thread and handed over inside Qt, where no checker sees it.
void CZELBridgeDlg::customEvent(QEvent*) { HandlePosted(); }

// Empties the whole queue at each call: if three messages are posted before the first event
// arrives, that event handles all three and the other two find nothing to do.
void CZELBridgeDlg::HandlePosted() {
  for (;;) {
    platform::WindowMessage message;
    {
      std::lock_guard lock(m_postedLock);
      if (m_posted.empty()) return;
      // Taken off the queue and handled outside the lock, because a handler may post again or open
      // a modal box, whose event loop can enter this function a second time; the message is then
      // no longer there to be handled twice.
      message = m_posted.front();
      m_posted.pop_front();
    }
    OnWindowMessage(message);
  }
}

void CZELBridgeDlg::OnWindowMessage(const platform::WindowMessage& message) {
  switch (message.message) {
    case UM_BRIDGECONTROL:
      m_controller.OnBridgeControl(static_cast<uint32_t>(message.wParam));
      break;
    case UM_LINKSTATE:
      // The links pass the connected state in lParam, where anything but zero means connected.
      m_controller.OnLinkState(message.wParam, message.lParam != 0);
      break;
    case UM_LINKNOTE:
      m_controller.OnLinkNote(message.wParam);
      break;
    case platform::WM_SYSCOMMAND:
      // The system keeps the low four bits of this wParam for its own use, so they are masked off
      // before comparing: 0xF023 becomes 0xF020. Any command other than minimise brings the window
      // back.
      if ((message.wParam & 0xFFF0) == platform::SC_MINIMIZE) {
        showMinimized();
      } else {
        RestoreFromTray();
      }
      break;
    default:
      break;
  }
}

CBmpButton* CZELBridgeDlg::Button(ToolButton button) const { return m_buttons[static_cast<int>(button)]; }

// Zero until Create has made the endpoint.
uint64_t CZELBridgeDlg::WindowHandle() const { return m_endpoint ? m_endpoint->Handle() : 0; }

void CZELBridgeDlg::SetTitle(const std::string& title) { setWindowTitle(ToQt(title)); }

void CZELBridgeDlg::SetColumnHeaders(const std::string (&headers)[kListColumnCount]) {
  QStringList labels;
  for (const auto& header : headers) labels << ToQt(header);
  m_list->setHorizontalHeaderLabels(labels);
  // The list's widths are the least a column gets; a longer translated header widens its column.
  const QHeaderView* header = m_list->horizontalHeader();
  for (int column = 0; column < kListColumnCount; ++column) {
    // The first column is at least 60 wide: a header that needs 85 gets 85, one that needs 40
    // still gets 60.
    m_list->setColumnWidth(column, std::max(kColumnWidths[column], header->sectionSizeHint(column)));
  }
}

void CZELBridgeDlg::SetButtonTips(const std::string (&tips)[kToolButtonCount]) {
  for (int i = 0; i < kToolButtonCount; ++i) m_buttons[i]->setToolTip(ToQt(tips[i]));
}

void CZELBridgeDlg::SetTrayTexts(const std::string& tip, const std::string& balloon) {
  SetTrayTip(ToQt(tip));
  SetBalloonText(ToQt(balloon));
}

int CZELBridgeDlg::RowCount() const { return m_list->rowCount(); }

// The row stores the pointer without owning the record, so the record must stay at its address for
// as long as the row refers to it.
int CZELBridgeDlg::AppendRow(tagZELClientData* record) {
  const int row = m_list->rowCount();
  m_list->insertRow(row);
  for (int column = 0; column < kListColumnCount; ++column) {
    auto* item = new QTableWidgetItem;
    // Without the user-checkable flag Qt draws the tick box but does not toggle it on a click.
    // Every cell gets an item, so that the setters, which skip a missing one, have something to
    // write to.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    m_list->setItem(row, column, item);
  }
  QTableWidgetItem* first = m_list->item(row, 0);
  first->setCheckState(Qt::Unchecked);  // drawn, but toggled only by the controller
  SetRowHealth(row, health::HealthLevel::kOff);
  first->setData(kRecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(record)));
  return row;
}

void CZELBridgeDlg::DeleteRow(int row) { m_list->removeRow(row); }

// Null for a row that does not exist, as well as for one stored with a null record.
tagZELClientData* CZELBridgeDlg::RowRecord(int row) const {
  const QTableWidgetItem* item = m_list->item(row, 0);
  return item == nullptr ? nullptr
                         : reinterpret_cast<tagZELClientData*>(item->data(kRecordRole).value<quintptr>());
}

std::string CZELBridgeDlg::RowText(int row, ListColumn column) const {
  const QTableWidgetItem* item = m_list->item(row, static_cast<int>(column));
  return item == nullptr ? std::string() : item->text().toStdString();
}

void CZELBridgeDlg::SetRowText(int row, ListColumn column, const std::string& text) {
  if (QTableWidgetItem* item = m_list->item(row, static_cast<int>(column))) item->setText(ToQt(text));
}

void CZELBridgeDlg::SetRowHealth(int row, health::HealthLevel level) {
  QTableWidgetItem* item = m_list->item(row, static_cast<int>(ListColumn::kStatus));
  if (item == nullptr) return;
  item->setIcon(HealthDot(level));
  item->setForeground(HealthColour(level));
  item->setToolTip(ToQt(LoadText(HealthLevelKey(level))));
}

void CZELBridgeDlg::ShowHealth(health::HealthLevel worst, const std::string& summary) {
  SetTrayTip(ToQt(summary));
  // The tooltip is renewed at each call, but the icon is drawn again only when the worst level
  // changes.
  if (worst == m_trayLevel) return;
  m_trayLevel = worst;
  SetTrayIcon(IconWithHealth(WindowIcon(), worst));
}

bool CZELBridgeDlg::IsRowChecked(int row) const {
  const QTableWidgetItem* item = m_list->item(row, 0);
  return item != nullptr && item->checkState() == Qt::Checked;
}

void CZELBridgeDlg::SetRowChecked(int row, bool checked) {
  if (QTableWidgetItem* item = m_list->item(row, 0)) item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Gives -1 when nothing is selected; callers must check before using it as a row.
int CZELBridgeDlg::SelectedRow() const {
  const auto rows = m_list->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Sorts by taking the cells out of the table, ordering them as whole rows and putting them back.
// The selection is remembered by record pointer, since row numbers change.
void CZELBridgeDlg::SortRows(ListColumn column) {
  const int sortColumn = static_cast<int>(column);
  const tagZELClientData* selected = SelectedRow() >= 0 ? RowRecord(SelectedRow()) : nullptr;
  // Holds back the list's selection signal, so the controller is not called while rows are empty
  // or half filled.
  const QSignalBlocker blocker(m_list);
  std::vector<std::vector<QTableWidgetItem*>> rows(m_list->rowCount());
  for (int row = 0; row < m_list->rowCount(); ++row) {
    // takeItem passes ownership to this function, and setItem below gives it back; a return in
    // between would leak the cells.
    for (int c = 0; c < kListColumnCount; ++c) rows[row].push_back(m_list->takeItem(row, c));
  }
  // Stable, so rows with equal text keep their order: "b", "A", "a" becomes "A", "a", "b".
  std::stable_sort(rows.begin(), rows.end(), [sortColumn](const auto& a, const auto& b) {
    return ListTextLess(a[sortColumn]->text().toStdString(), b[sortColumn]->text().toStdString());
  });
  m_list->clearSelection();
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    for (int c = 0; c < kListColumnCount; ++c) m_list->setItem(row, c, rows[row][c]);
    if (selected != nullptr && RowRecord(row) == selected) m_list->selectRow(row);
  }
}

void CZELBridgeDlg::EnableButton(ToolButton button, bool enabled) { Button(button)->setEnabled(enabled); }

void CZELBridgeDlg::SetStartButtonLatched(bool latched) { Button(ToolButton::kStart)->SetLatched(latched); }

bool CZELBridgeDlg::ShowMessage(const std::string& text, MessageIcon icon, bool yesNo) {
  QMessageBox box(this);
  box.setWindowTitle(kApplicationName);
  box.setText(ToQt(text));
  switch (icon) {
    case MessageIcon::kInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case MessageIcon::kQuestion:
      box.setIcon(QMessageBox::Question);
      break;
    case MessageIcon::kExclamation:
      box.setIcon(QMessageBox::Warning);
      break;
    case MessageIcon::kError:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  box.setStandardButtons(yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok);
  // True only for Yes. A box with just OK returns false, and so does a question that EndDialog
  // rejects, which means an exit counts as no consent.
  return box.exec() == QMessageBox::Yes;
}

bool CZELBridgeDlg::RunClientDialog(ClientDialogRequest& request) {
  CSetupClientDlg dialog(this);
  dialog.SetRecord(request.record);
  dialog.SetMode(request.mode);
  dialog.SetReadOnly(request.readOnly);
  // On cancel the request is left untouched; the edited record replaces the caller's only after
  // acceptance.
  if (dialog.exec() != QDialog::Accepted) return false;
  request.record = dialog.Record();
  return true;
}

void CZELBridgeDlg::ShowAbout() {
  QMessageBox box(this);
  box.setWindowTitle("About ZEL Bridge");
  box.setIconPixmap(windowIcon().pixmap(32, 32));
  box.setText("ZEL Bridge, Version 1.0");
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

// Qt keeps override cursors on a stack, so each call with true needs one with false to bring the
// old cursor back.
void CZELBridgeDlg::SetWaitCursor(bool wait) {
  if (wait) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

bool CZELBridgeDlg::IsWindowVisible() const { return isVisible(); }

// On the offscreen and minimal platforms a window counts as visible though nobody can see it, and
// a modal box there would wait for an answer for ever.
bool CZELBridgeDlg::IsSeenByUser() const {
  const QString platform = QGuiApplication::platformName();
  return isVisible() && platform != "offscreen" && platform != "minimal";
}

void CZELBridgeDlg::HideWindow() { hide(); }

void CZELBridgeDlg::PostMinimize() {
  // Queued, so the window minimises only when control is back in the event loop, after
  // OnInitDialog, which asks for it, has finished.
  QMetaObject::invokeMethod(this, [this] { showMinimized(); }, Qt::QueuedConnection);
}

void CZELBridgeDlg::ShowBalloonAgain() { CTrayDialog::ShowBalloonAgain(); }

void CZELBridgeDlg::EndDialog() {
  // Each box ends its own nested loop; the window's loop ends once they have returned.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // This window is skipped because its own reject leads back to the controller instead of
    // closing a box.
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog != nullptr && dialog != this && dialog->isVisible()) dialog->reject();
  }
  // The base class is called directly, since reject is overridden here and does not close the
  // window.
  QDialog::done(QDialog::Rejected);
}

// Empty so that Enter does not close the window, as QDialog's own accept would.
void CZELBridgeDlg::accept() {}

// Escape and the close box both end here. The window stays open unless the controller goes through
// with the exit and calls EndDialog.
void CZELBridgeDlg::reject() { m_controller.OnCancel(); }

void CZELBridgeDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    // Runs before the base class sees the event, so changed records are saved first. Minimising by
    // the user, by a posted command or by PostMinimize all pass this point.
    m_controller.OnMinimize();
  }
  CTrayDialog::changeEvent(event);
}

// The window manager owns the system menu, so the About item sits in the window's own menu.
void CZELBridgeDlg::contextMenuEvent(QContextMenuEvent* event) {
  // exec blocks until the menu closes, so a menu on the stack lives long enough.
  QMenu menu(this);
  menu.addAction("&About ZEL Bridge...", this, [this] { ShowAbout(); });
  menu.exec(event->globalPos());
}
