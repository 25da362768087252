#pragma once
// The folder-choice dialog: an edit box, a Browse button with the folder picker, and OK,
// which accepts only an existing file or folder and writes it as [temp] InstallPath into the
// profile file. Closing it any other way writes nothing.
//
// Lives on the user interface thread; the profile file path is a copy.

#include <QDialog>
#include <filesystem>

class QLineEdit;

namespace refitter {

class CGetPathDialog : public QDialog {
 public:
  CGetPathDialog(std::filesystem::path profileFile, QWidget* parent);

 private:
  void OnOk();
  void OnBrowse();

  std::filesystem::path m_profileFile;
  QLineEdit* m_edit;  // owned by the dialog (Qt parent)
};

}  // namespace refitter
