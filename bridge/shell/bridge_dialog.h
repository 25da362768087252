#pragma once
// CZELBridgeDlg: the bridge's main window, a thin Qt view over BridgeController. It lists the
// links, forwards commands and messages to the controller, and receives window messages from
// other processes through its message endpoint.
//
// Lives on the Qt main thread. Messages from other threads and processes arrive as queued
// calls, never as direct calls into the widgets.

#include <QDialog>
#include <QTimer>

#include <memory>

#include "bridge/shell/bridge_controller.h"
#include "bridge/shell/bridge_view.h"
#include "platform/window_message.h"

class QTreeWidget;
class QToolButton;

class CZELBridgeDlg : public QDialog, public BridgeView {
 public:
  CZELBridgeDlg(BridgeEvents& events, BridgeFolders folders);
  ~CZELBridgeDlg() override;

  // Window creation; false when the window cannot be made.
  bool Create();

  // BridgeView
  uint64_t WindowHandle() const override;
  void SetTitle(const std::string& title) override;
  void SetColumnHeaders(const std::string (&headers)[kListColumnCount]) override;
  int RowCount() const override;
  int AppendRow(tagZELClientData* record) override;
  void DeleteRow(int row) override;
  tagZELClientData* RowRecord(int row) const override;
  std::string RowText(int row, ListColumn column) const override;
  void SetRowText(int row, ListColumn column, const std::string& text) override;
  bool IsRowChecked(int row) const override;
  void SetRowChecked(int row, bool checked) override;
  int SelectedRow() const override;
  void SortRows(ListColumn column) override;
  void EnableButton(ToolButton button, bool enabled) override;
  void SetStartButtonLatched(bool latched) override;
  bool ShowMessage(const std::string& text, MessageIcon icon, bool yesNo) override;
  bool IsWindowVisible() const override;
  void HideWindow() override;
  void PostMinimize() override;
  void ShowBalloonAgain() override;
  void EndDialog() override;

 protected:
  void accept() override;  // Enter does not close the window
  void reject() override;  // Escape and the close box are the user exit
  void changeEvent(QEvent* event) override;

 private:
  void OnWindowMessage(const platform::WindowMessage& message);
  void Activate();
  QToolButton* Button(ToolButton button) const;

  BridgeController m_controller;
  std::unique_ptr<platform::MessageEndpoint> m_endpoint;
  QTreeWidget* m_list = nullptr;
  QToolButton* m_startButton = nullptr;
  QToolButton* m_addButton = nullptr;
  QToolButton* m_deleteButton = nullptr;
  QToolButton* m_editButton = nullptr;
  QTimer m_timer;
};
