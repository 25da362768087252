#pragma once
// CZELBridgeDlg: the bridge's main window, a thin Qt view over BridgeController. It lists the
// links, forwards commands and messages to the controller, hides into the notification area
// (CTrayDialog), and receives window messages from other processes through its endpoint.
//
// Lives on the Qt main thread. Messages from other threads and processes wait in m_posted,
// guarded by m_postedLock, and a posted event wakes the main thread to handle them; they never
// call into the widgets directly. The hand-over is a lock of ours, which a thread checker sees,
// not one inside Qt. Owns the controller; the events, folders and backend outlive it.

#include <QTimer>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/shell/bridge_controller.h"
#include "bridge/shell/bridge_view.h"
#include "bridge/shell/tray_dialog.h"
#include "platform/window_message.h"

class CBmpButton;
class LinkList;

class CZELBridgeDlg : public CTrayDialog, public BridgeView {
 public:
  CZELBridgeDlg(BridgeEvents& events, BridgeFolders folders, ServiceBackend& backend,
                std::unique_ptr<TrayIcon> tray = nullptr, std::string version = "unknown");
  ~CZELBridgeDlg() override;

  // Window creation and initialisation; false when the window cannot be made.
  [[nodiscard]] bool Create();

  BridgeController& Controller() { return m_controller; }
  // The tray shows the worst level of the enabled links, its tip the summary line.
  void ShowHealth(health::HealthLevel worst, const std::string& summary);
  LinkList* List() const { return m_list; }
  CBmpButton* Button(ToolButton button) const;

  // BridgeView
  uint64_t WindowHandle() const override;
  void SetTitle(const std::string& title) override;
  void SetColumnHeaders(const std::string (&headers)[kListColumnCount]) override;
  void SetButtonTips(const std::string (&tips)[kToolButtonCount]) override;
  void SetTrayTexts(const std::string& tip, const std::string& balloon) override;
  int RowCount() const override;
  int AppendRow(tagZELClientData* record) override;
  void DeleteRow(int row) override;
  tagZELClientData* RowRecord(int row) const override;
  std::string RowText(int row, ListColumn column) const override;
  void SetRowText(int row, ListColumn column, const std::string& text) override;
  void SetRowHealth(int row, health::HealthLevel level) override;
  bool IsRowChecked(int row) const override;
  void SetRowChecked(int row, bool checked) override;
  int SelectedRow() const override;
  void SortRows(ListColumn column) override;
  void EnableButton(ToolButton button, bool enabled) override;
  void SetStartButtonLatched(bool latched) override;
  bool ShowMessage(const std::string& text, MessageIcon icon, bool yesNo) override;
  bool RunClientDialog(ClientDialogRequest& request) override;
  void SetWaitCursor(bool wait) override;
  bool IsWindowVisible() const override;
  bool IsSeenByUser() const override;
  void HideWindow() override;
  void PostMinimize() override;
  void ShowBalloonAgain() override;
  // Also closes any message box or client dialog still open: nobody may be there to answer it.
  void EndDialog() override;

 protected:
  void accept() override;  // Enter does not close the window
  void reject() override;  // Escape and the close box are the user exit
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void customEvent(QEvent* event) override;

 private:
  // Any thread: queues the message for the main thread.
  void Post(const platform::WindowMessage& message);
  void HandlePosted();
  void OnWindowMessage(const platform::WindowMessage& message);
  void ShowAbout();

  BridgeController m_controller;
  std::unique_ptr<platform::MessageEndpoint> m_endpoint;
  LinkList* m_list = nullptr;
  CBmpButton* m_buttons[kToolButtonCount] = {};
  QTimer m_timer;
  health::HealthLevel m_trayLevel = health::HealthLevel::kOff;

  std::mutex m_postedLock;
  std::deque<platform::WindowMessage> m_posted;  // guarded by m_postedLock
};
