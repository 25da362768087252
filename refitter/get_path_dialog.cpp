/*
 * Lays out a fixed-size dialog and checks the path when OK is clicked. Browse only fills the edit
 * box, so a picked folder passes the same check as a typed one. The dialog offers no getter: the
 * chosen path reaches the rest of the run through the profile file.
 */
#include "refitter/get_path_dialog.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "platform/profile.h"
#include "refitter/native_path.h"
#include "refitter/patch_run.h"

namespace refitter {
namespace {

// The templates are laid out in dialog units; these scale them for an 8-point font.
int X(int units) { return units * 3 / 2; }
// Multiplying before dividing keeps the fraction until the end, then rounds down: Y(102) is 1326 /
// 8 = 165, and X(316) is 474.
int Y(int units) { return units * 13 / 8; }

}  // namespace

CGetPathDialog::CGetPathDialog(std::filesystem::path profileFile, QWidget* parent)
    : QDialog(parent), m_profileFile(std::move(profileFile)) {
  setWindowTitle(QString());
  setFixedSize(X(316), Y(102));
  auto* label = new QLabel(QStringLiteral("Please select the path you want to decompress"), this);
  label->setGeometry(X(15), Y(26), X(272), Y(8) + 4);
  m_edit = new QLineEdit(this);
  m_edit->setGeometry(X(15), Y(46), X(229), Y(14));
  auto* browse = new QPushButton(QStringLiteral("Browse"), this);
  browse->setGeometry(X(250), Y(46), X(50), Y(14));
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(X(133), Y(81), X(50), Y(14));
  // Makes Enter in the edit box run the same check as a click on OK.
  ok->setDefault(true);
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
}

void CGetPathDialog::OnOk() {
  std::string text = m_edit->text().toStdString();
  std::error_code ec;
  // The converted path serves this test only; the profile gets the text as it was typed. With ec a
  // failed lookup counts as not existing instead of throwing, and the dialog stays open for
  // another try.
  if (text.empty() || !std::filesystem::exists(NativePath(text), ec)) {
    QMessageBox::information(this, QString(), QString::fromUtf8(kTextNoSoftware), QMessageBox::Ok);
    return;
  }
  if (!platform::WritePrivateProfileString("temp", "InstallPath", text, m_profileFile)) {
    // Accepting now would make the run report a missing product instead of this.
    QMessageBox::information(this, QString(), QString::fromStdString("Cannot write " + m_profileFile.string()),
                             QMessageBox::Ok);
    return;
  }
  accept();
}

void CGetPathDialog::OnBrowse() {
  QString start = QString::fromStdString(NativePath("C:\\"));
  QString chosen = QFileDialog::getExistingDirectory(this, QString(), start);
  m_edit->setText(chosen);
}

}  // namespace refitter
