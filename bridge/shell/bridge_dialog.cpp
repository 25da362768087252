#include "bridge/shell/bridge_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <vector>

#include "bridge/support/window_messages.h"

namespace {

constexpr char kApplicationName[] = "ZEL Bridge";
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr int kColumnWidths[kListColumnCount] = {60, 160, 160, 80, 300};

QString ToQt(const std::string& text) { return QString::fromStdString(text); }

tagZELClientData* RecordOf(const QTreeWidgetItem* item) {
  return reinterpret_cast<tagZELClientData*>(item->data(0, Qt::UserRole).value<quintptr>());
}

}  // namespace

CZELBridgeDlg::CZELBridgeDlg(BridgeEvents& events, BridgeFolders folders)
    : m_controller(*this, events, std::move(folders)) {
  setWindowTitle(kApplicationName);
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
  resize(780, 380);

  auto* tools = new QHBoxLayout;
  auto makeButton = [&](const char* text) {
    auto* button = new QToolButton(this);
    button->setText(text);
    button->setFixedSize(22, 22);
    tools->addWidget(button);
    return button;
  };
  m_startButton = makeButton(">");
  m_startButton->setCheckable(true);
  m_addButton = makeButton("+");
  m_deleteButton = makeButton("-");
  m_editButton = makeButton("/");
  tools->addStretch();

  m_list = new QTreeWidget(this);
  m_list->setColumnCount(kListColumnCount);
  m_list->setRootIsDecorated(false);
  m_list->setUniformRowHeights(true);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setAllColumnsShowFocus(true);
  for (int column = 0; column < kListColumnCount; ++column) {
    m_list->setColumnWidth(column, kColumnWidths[column]);
  }

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(tools);
  layout->addWidget(m_list);

  connect(&m_timer, &QTimer::timeout, this, [this] { m_controller.OnTimer(); });
}

CZELBridgeDlg::~CZELBridgeDlg() {
  SetMainWindowPoster({});
  m_timer.stop();
  m_endpoint.reset();
}

bool CZELBridgeDlg::Create() {
  m_endpoint = platform::MessageEndpoint::Create(kApplicationName, [this](const platform::WindowMessage& message) {
    QMetaObject::invokeMethod(this, [this, message] { OnWindowMessage(message); }, Qt::QueuedConnection);
  });
  if (!m_endpoint) return false;
  SetMainWindowPoster([this](uint32_t message, uint64_t wParam, int64_t lParam) {
    platform::WindowMessage posted{message, wParam, lParam};
    QMetaObject::invokeMethod(this, [this, posted] { OnWindowMessage(posted); }, Qt::QueuedConnection);
  });
  if (!m_controller.OnCreate()) return false;
  m_timer.start(1000);
  m_controller.OnInitDialog();
  return true;
}

void CZELBridgeDlg::OnWindowMessage(const platform::WindowMessage& message) {
  if (message.message == UM_BRIDGECONTROL) {
    m_controller.OnBridgeControl(static_cast<uint32_t>(message.wParam));
  } else if (message.message == kWmSysCommand) {
    Activate();
  }
}

void CZELBridgeDlg::Activate() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

uint64_t CZELBridgeDlg::WindowHandle() const { return m_endpoint ? m_endpoint->Handle() : 0; }

void CZELBridgeDlg::SetTitle(const std::string& title) { setWindowTitle(ToQt(title)); }

void CZELBridgeDlg::SetColumnHeaders(const std::string (&headers)[kListColumnCount]) {
  QStringList labels;
  for (const auto& header : headers) labels << ToQt(header);
  m_list->setHeaderLabels(labels);
}

int CZELBridgeDlg::RowCount() const { return m_list->topLevelItemCount(); }

int CZELBridgeDlg::AppendRow(tagZELClientData* record) {
  auto* item = new QTreeWidgetItem;
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(record)));
  m_list->addTopLevelItem(item);
  return m_list->topLevelItemCount() - 1;
}

void CZELBridgeDlg::DeleteRow(int row) { delete m_list->takeTopLevelItem(row); }

tagZELClientData* CZELBridgeDlg::RowRecord(int row) const {
  const auto* item = m_list->topLevelItem(row);
  return item == nullptr ? nullptr : RecordOf(item);
}

std::string CZELBridgeDlg::RowText(int row, ListColumn column) const {
  const auto* item = m_list->topLevelItem(row);
  return item == nullptr ? std::string() : item->text(static_cast<int>(column)).toStdString();
}

void CZELBridgeDlg::SetRowText(int row, ListColumn column, const std::string& text) {
  if (auto* item = m_list->topLevelItem(row)) item->setText(static_cast<int>(column), ToQt(text));
}

bool CZELBridgeDlg::IsRowChecked(int row) const {
  const auto* item = m_list->topLevelItem(row);
  return item != nullptr && item->checkState(0) == Qt::Checked;
}

void CZELBridgeDlg::SetRowChecked(int row, bool checked) {
  if (auto* item = m_list->topLevelItem(row)) item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

int CZELBridgeDlg::SelectedRow() const {
  const auto selected = m_list->selectedItems();
  return selected.isEmpty() ? -1 : m_list->indexOfTopLevelItem(selected.first());
}

void CZELBridgeDlg::SortRows(ListColumn column) {
  const int index = static_cast<int>(column);
  std::vector<QTreeWidgetItem*> items;
  while (m_list->topLevelItemCount() > 0) items.push_back(m_list->takeTopLevelItem(0));
  std::stable_sort(items.begin(), items.end(), [index](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    return ListTextLess(a->text(index).toStdString(), b->text(index).toStdString());
  });
  for (auto* item : items) m_list->addTopLevelItem(item);
}

QToolButton* CZELBridgeDlg::Button(ToolButton button) const {
  switch (button) {
    case ToolButton::kAdd:
      return m_addButton;
    case ToolButton::kDelete:
      return m_deleteButton;
    case ToolButton::kEdit:
      return m_editButton;
    case ToolButton::kStart:
      return m_startButton;
  }
  return nullptr;
}

void CZELBridgeDlg::EnableButton(ToolButton button, bool enabled) { Button(button)->setEnabled(enabled); }

void CZELBridgeDlg::SetStartButtonLatched(bool latched) { m_startButton->setChecked(latched); }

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
  return box.exec() == QMessageBox::Yes;
}

bool CZELBridgeDlg::IsWindowVisible() const { return isVisible(); }

void CZELBridgeDlg::HideWindow() { hide(); }

void CZELBridgeDlg::PostMinimize() {
  QMetaObject::invokeMethod(this, [this] { showMinimized(); }, Qt::QueuedConnection);
}

void CZELBridgeDlg::ShowBalloonAgain() {}

void CZELBridgeDlg::EndDialog() { QDialog::done(QDialog::Rejected); }

void CZELBridgeDlg::accept() {}

void CZELBridgeDlg::reject() { m_controller.OnCancel(); }

void CZELBridgeDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    m_controller.OnMinimize();
  }
  QDialog::changeEvent(event);
}
