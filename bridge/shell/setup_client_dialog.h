#pragma once
// CSetupClientDlg: the modal dialog in which a link record is entered (Add) or changed (Edit).
// The checks of OK are ValidateClientFields; this class only shows the fields, the refusal
// message and the focus.
//
// Lives on the Qt main thread; holds the record by value.

#include <QDialog>

#include <string>

#include "bridge/config/link_record.h"
#include "bridge/shell/client_validation.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CSetupClientDlg : public QDialog {
 public:
  explicit CSetupClientDlg(QWidget* parent = nullptr);

  // Configure before exec(): the record shown, Add or Edit, and whether only Cancel works.
  void SetRecord(const tagZELClientData& record);
  void SetMode(ClientDialogMode mode) { m_mode = std::move(mode); }
  void SetReadOnly(bool readOnly);
  // After OK: what was entered.
  const tagZELClientData& Record() const { return m_record; }

  // The model list's index as the record stores it: -1 when the text typed into the box
  // selects none of its items.
  int ModelIndex() const;
  QLineEdit* Field(ClientField field) const;

 public:
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  // A refused OK: the message box, captioned "ZEL Bridge".
  virtual void ShowRefusal(const std::string& message);

 private:
  void FillFields();

  tagZELClientData m_record;
  ClientDialogMode m_mode;
  bool m_readOnly = false;

  QLineEdit* m_stationLoginId = nullptr;
  QLineEdit* m_stationPassword = nullptr;
  QLineEdit* m_deviceAddress = nullptr;
  QLineEdit* m_devicePort = nullptr;
  QPushButton* m_default = nullptr;
  QLineEdit* m_deviceLoginId = nullptr;
  QLineEdit* m_devicePassword = nullptr;
  QComboBox* m_model = nullptr;
  QPushButton* m_ok = nullptr;
};
