#pragma once
// What the main window's behaviour needs from its window. The Qt dialog implements it; tests
// drive the controller through a fake. Every call comes from the window thread.

#include <cstdint>
#include <string>

#include "bridge/config/link_record.h"
#include "bridge/health/health_states.h"
#include "bridge/shell/client_validation.h"

enum class ListColumn : int { kStatus = 0, kLoginId = 1, kDeviceIp = 2, kDevicePort = 3, kNote = 4 };
inline constexpr int kListColumnCount = 5;

enum class ToolButton { kAdd, kDelete, kEdit, kStart };
inline constexpr int kToolButtonCount = 4;

enum class MessageIcon { kInformation, kQuestion, kExclamation, kError };

// One run of the client dialog: the record it opens with and, after OK, what was entered.
struct ClientDialogRequest {
  tagZELClientData record{};
  ClientDialogMode mode;
  bool readOnly = false;
};

class BridgeView {
 public:
  virtual ~BridgeView() = default;

  // The number other processes post window messages to (published as BridgehWnd).
  virtual uint64_t WindowHandle() const = 0;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetColumnHeaders(const std::string (&headers)[kListColumnCount]) = 0;
  // Tooltips of the ">", "+", "-" and "/" buttons, in ToolButton order.
  virtual void SetButtonTips(const std::string (&tips)[kToolButtonCount]) = 0;
  // The notification icon's tip and the balloon shown when the window hides into it.
  virtual void SetTrayTexts(const std::string& tip, const std::string& balloon) = 0;

  // List rows. A row's item data is its record (owned by the controller's record map).
  virtual int RowCount() const = 0;
  virtual int AppendRow(tagZELClientData* record) = 0;  // returns the new row's index
  virtual void DeleteRow(int row) = 0;
  virtual tagZELClientData* RowRecord(int row) const = 0;
  virtual std::string RowText(int row, ListColumn column) const = 0;
  virtual void SetRowText(int row, ListColumn column, const std::string& text) = 0;
  // The status column's colour and icon; its letter stays as set.
  virtual void SetRowHealth(int row, health::HealthLevel level) = 0;
  virtual bool IsRowChecked(int row) const = 0;
  virtual void SetRowChecked(int row, bool checked) = 0;
  virtual int SelectedRow() const = 0;  // -1 when none
  // Sorts the rows by the texts of the column with ListTextLess.
  virtual void SortRows(ListColumn column) = 0;

  virtual void EnableButton(ToolButton button, bool enabled) = 0;
  // The ">" button shows its pressed image while the service is on.
  virtual void SetStartButtonLatched(bool latched) = 0;

  // A message box captioned "ZEL Bridge"; with yesNo, true means Yes.
  virtual bool ShowMessage(const std::string& text, MessageIcon icon, bool yesNo) = 0;
  // Runs the client dialog modally; true on OK, with request.record holding the entry.
  virtual bool RunClientDialog(ClientDialogRequest& request) = 0;
  virtual void SetWaitCursor(bool wait) = 0;

  virtual bool IsWindowVisible() const = 0;
  // Visible on a real display, where a person can answer a message box.
  virtual bool IsSeenByUser() const = 0;
  virtual void HideWindow() = 0;
  // Asks the window to minimise itself later (posted), which hides it into the tray.
  virtual void PostMinimize() = 0;
  virtual void ShowBalloonAgain() = 0;
  // Ends the modal dialog with the cancel result.
  virtual void EndDialog() = 0;
};

// The list's sort order: an empty text first, else case-insensitive ascending.
bool ListTextLess(const std::string& a, const std::string& b);
