/*
 * Builds and runs the form in which one link record is entered or changed. SetRecord copies a
 * record in and fills the widgets, while SetMode and SetReadOnly settle the title and what may be
 * touched; they belong before the dialog is shown. On OK, accept gathers the widgets' contents
 * into ClientFields and hands them, with the mode and m_record, to ValidateClientFields. A refusal
 * shows its message, moves the focus if a field is named and leaves the dialog open.
 */
#include "bridge/shell/setup_client_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "bridge/lang/language.h"

namespace {

// Five digits hold the largest port, 65535, but 99999 fits as well, so the box does not keep the
// range.
constexpr int kMaxPortChars = 5;

QString Text(const char* key) { return QString::fromStdString(LoadText(key)); }

// Cuts every colon off the end of the translated text, so "Password::" becomes "Password"; a text
// without one stays as it is.
QString PasswordLabel() {
  QString label = Text("IDS_PW");
  while (label.endsWith(':')) label.chop(1);
  return label;
}

}  // namespace

CSetupClientDlg::CSetupClientDlg(QWidget* parent) : QDialog(parent), m_record(NewLinkRecord()) {
  setWindowTitle("Add Client");
  // The dialog is the parent of the edits and deletes them; the member pointers own nothing.
  auto makeEdit = [this](bool password) {
    auto* edit = new QLineEdit(this);
    edit->setMaxLength(static_cast<int>(kMaxClientFieldChars) + 1);  // the 63rd is cut at OK
    if (password) edit->setEchoMode(QLineEdit::Password);
    return edit;
  };
  m_stationLoginId = makeEdit(false);
  m_stationPassword = makeEdit(true);
  m_deviceAddress = makeEdit(false);
  m_devicePort = new QLineEdit(this);
  m_devicePort->setMaxLength(kMaxPortChars);
  // Lets only digits be typed but accepts an empty box too. Its parent is the line edit, so it
  // lives as long as that does.
  m_devicePort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_devicePort));
  m_devicePort->setMaximumWidth(64);
  m_default = new QPushButton(Text("IDS_DEFAULT"), this);
  // An auto-default button that has the focus would take Enter for itself; this way Enter still
  // goes to OK.
  m_default->setAutoDefault(false);
  m_deviceLoginId = makeEdit(false);
  m_devicePassword = makeEdit(true);
  m_model = new QComboBox(this);
  m_model->setEditable(true);
  // Typed text is not added to the list, so an item's index stays its index in kModelNames.
  m_model->setInsertPolicy(QComboBox::NoInsert);
  for (const char* name : kModelNames) m_model->addItem(name);

  auto* station = new QGroupBox("ZEL", this);  // the group captions are not translated
  auto* stationForm = new QFormLayout(station);
  stationForm->addRow(Text("IDS_LOGIN_ID"), m_stationLoginId);
  stationForm->addRow(PasswordLabel(), m_stationPassword);

  auto* recorder = new QGroupBox("Brenn/Corda/Tarsk", this);
  auto* recorderForm = new QFormLayout(recorder);
  recorderForm->addRow(Text("IDS_DEVICE_IP"), m_deviceAddress);
  // The box and its button share one form row; the stretch keeps both at the left when the dialog
  // is widened.
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(m_devicePort);
  portRow->addWidget(m_default);
  portRow->addStretch();
  recorderForm->addRow(Text("IDS_DEVICE_PORT"), portRow);
  recorderForm->addRow(Text("IDS_LOGIN_ID"), m_deviceLoginId);
  recorderForm->addRow(PasswordLabel(), m_devicePassword);
  recorderForm->addRow(Text("IDS_MODEL"), m_model);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  m_ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetupClientDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetupClientDlg::reject);
  connect(m_default, &QPushButton::clicked, this,
          [this] { m_devicePort->setText(QString::number(kDefaultDevicePortButton)); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(station);
  layout->addWidget(recorder);
  layout->addWidget(buttons);
  setMinimumWidth(340);
}

// Works on a copy, so the caller's record stays untouched; anything typed before is overwritten.
void CSetupClientDlg::SetRecord(const tagZELClientData& record) {
  m_record = record;
  FillFields();
}

void CSetupClientDlg::FillFields() {
  const ClientFields fields = FieldsOfRecord(m_record);
  m_stationLoginId->setText(QString::fromStdString(fields.stationLoginId));
  m_stationPassword->setText(QString::fromStdString(fields.stationPassword));
  m_devicePort->setText(QString::fromStdString(fields.devicePort));
  m_deviceAddress->setText(QString::fromStdString(fields.deviceAddress));
  m_deviceLoginId->setText(QString::fromStdString(fields.deviceLoginId));
  m_devicePassword->setText(QString::fromStdString(fields.devicePassword));
  // An index of -1 selects nothing and empties the box, which ModelIndex reads back as -1.
  m_model->setCurrentIndex(fields.modelIndex);
}

void CSetupClientDlg::SetReadOnly(bool readOnly) {
  m_readOnly = readOnly;
  // The list's type is spelled out because the pointers are of different classes and braces alone
  // would give no common type.
  for (QWidget* widget : std::initializer_list<QWidget*>{m_stationLoginId, m_stationPassword, m_devicePort,
                                                         m_deviceAddress, m_deviceLoginId, m_devicePassword,
                                                         m_default, m_model, m_ok}) {
    widget->setEnabled(!readOnly);
  }
}

void CSetupClientDlg::showEvent(QShowEvent* event) {
  // Set on showing and not in the constructor, because SetMode can be called only after
  // construction.
  setWindowTitle(Text(m_mode.edit ? "IDS_EDIT_ZEL" : "IDS_ADD_ZEL"));
  QDialog::showEvent(event);
}

int CSetupClientDlg::ModelIndex() const {
  const int index = m_model->currentIndex();
  // Typing into an editable box can leave currentIndex on the item chosen before. With item 2
  // chosen and its text then altered, the index is still 2 but the texts differ, so the answer is
  // -1.
  if (index < 0 || m_model->currentText() != m_model->itemText(index)) return -1;
  return index;
}

QLineEdit* CSetupClientDlg::Field(ClientField field) const {
  switch (field) {
    case ClientField::kStationLoginId:
      return m_stationLoginId;
    case ClientField::kStationPassword:
      return m_stationPassword;
    case ClientField::kDeviceAddress:
      return m_deviceAddress;
    case ClientField::kDevicePort:
      return m_devicePort;
    case ClientField::kDeviceLoginId:
      return m_deviceLoginId;
    case ClientField::kDevicePassword:
      return m_devicePassword;
    // The null result tells accept to leave the focus where it is.
    case ClientField::kNone:
      break;
  }
  return nullptr;
}

void CSetupClientDlg::accept() {
  if (m_readOnly) return;  // Enter does nothing; only Cancel closes
  // Filled by position with six strings in a row: swapping two would still compile and put a value
  // into the wrong field.
  const ClientFields fields{m_stationLoginId->text().toStdString(), m_stationPassword->text().toStdString(),
                            m_deviceAddress->text().toStdString(),  m_devicePort->text().toStdString(),
                            m_deviceLoginId->text().toStdString(),  m_devicePassword->text().toStdString(),
                            ModelIndex()};
  const ClientValidation result = ValidateClientFields(fields, m_mode, m_record);
  if (!result.ok) {
    ShowRefusal(result.message);
    if (QLineEdit* field = Field(result.focus)) field->setFocus();
    return;
  }
  QDialog::accept();
}

void CSetupClientDlg::ShowRefusal(const std::string& message) {
  QMessageBox::warning(this, "ZEL Bridge", QString::fromStdString(message));
}
