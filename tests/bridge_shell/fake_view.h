/*
 * Plays the bridge window in memory: setters store what they are given in public fields, which a
 * test reads or presets directly. List rows live in a vector and are addressed by position, so
 * deleting or sorting changes which row a number means. Message boxes and the client dialog return
 * at once, taking their results from two queues that the test fills beforehand. An empty queue
 * means No or Cancel, so a prompt the test did not expect cannot block it.
 */
#pragma once
// A BridgeView that records what the controller shows and answers message boxes and the
// client dialog from a script.

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bridge/shell/bridge_view.h"

class FakeView : public BridgeView {
 public:
  struct Row {
    // Borrowed from the caller: the view hands the same pointer back through RowRecord and does
    // not copy or free the record.
    tagZELClientData* record = nullptr;
    std::string texts[kListColumnCount];
    bool checked = false;
    health::HealthLevel level = health::HealthLevel::kOff;
  };
  struct Message {
    std::string text;
    MessageIcon icon;
    bool yesNo;
  };
  // Plays the user in the client dialog: fills request.record (through ValidateClientFields
  // or directly) and returns OK (true) or Cancel.
  using DialogScript = std::function<bool(ClientDialogRequest&)>;

  uint64_t WindowHandle() const override { return handle; }
  void SetTitle(const std::string& text) override { title = text; }
  void SetColumnHeaders(const std::string (&h)[kListColumnCount]) override {
    headers.assign(std::begin(h), std::end(h));
  }
  void SetButtonTips(const std::string (&t)[kToolButtonCount]) override {
    tips.assign(std::begin(t), std::end(t));
  }
  void SetTrayTexts(const std::string& tip, const std::string& balloon) override {
    trayTip = tip;
    trayBalloon = balloon;
  }
  int RowCount() const override { return static_cast<int>(rows.size()); }
  int AppendRow(tagZELClientData* record) override {
    // The level is left out and takes its default, so a new row starts unchecked, with empty texts
    // and health kOff.
    rows.push_back(Row{record, {}, false});
    return RowCount() - 1;
  }
  void DeleteRow(int row) override {
    rows.erase(rows.begin() + row);
    // Deleting the selected row leaves nothing selected, which is written as -1.
    if (selected == row) selected = -1;
  }
  // The at() calls here and below throw std::out_of_range for a row that does not exist, so a
  // stale row number fails the test at once.
  tagZELClientData* RowRecord(int row) const override { return rows.at(row).record; }
  std::string RowText(int row, ListColumn column) const override {
    return rows.at(row).texts[static_cast<int>(column)];
  }
  void SetRowText(int row, ListColumn column, const std::string& text) override {
    rows.at(row).texts[static_cast<int>(column)] = text;
  }
  void SetRowHealth(int row, health::HealthLevel level) override { rows.at(row).level = level; }
  bool IsRowChecked(int row) const override { return rows.at(row).checked; }
  void SetRowChecked(int row, bool checked) override { rows.at(row).checked = checked; }
  int SelectedRow() const override { return selected; }
  void SortRows(ListColumn column) override {
    const int index = static_cast<int>(column);
    // Whole rows move, so record, check mark and health stay with their texts. The sort is stable:
    // rows with equal texts in this column keep the order they had before.
    std::stable_sort(rows.begin(), rows.end(), [index](const Row& a, const Row& b) {
      return ListTextLess(a.texts[index], b.texts[index]);
    });
  }
  void EnableButton(ToolButton button, bool enabled) override {
    buttonEnabled[static_cast<int>(button)] = enabled;
  }
  void SetStartButtonLatched(bool latched) override { startLatched = latched; }
  bool ShowMessage(const std::string& text, MessageIcon icon, bool yesNo) override {
    messages.push_back({text, icon, yesNo});
    // The message is recorded in either case, but only a Yes/No box uses up an answer. A plain
    // notice between two questions therefore does not shift the script.
    if (!yesNo || answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool RunClientDialog(ClientDialogRequest& request) override {
    // Stored before the script runs, so dialogs holds each request as the controller opened it,
    // without what the script fills in.
    dialogs.push_back(request);
    if (dialogScripts.empty()) return false;
    auto script = std::move(dialogScripts.front());
    // Taken off the queue before it is called, so a dialog opened from inside the script would get
    // the next one.
    dialogScripts.pop_front();
    return script(request);
  }
  void SetWaitCursor(bool wait) override { waitCursorChanges.push_back(wait); }
  bool IsWindowVisible() const override { return visible; }
  // Hiding the window makes this false as well; clearing onRealDisplay alone gives a window that
  // is shown but that nobody sees.
  bool IsSeenByUser() const override { return visible && onRealDisplay; }
  void HideWindow() override { visible = false; }
  void PostMinimize() override { ++minimizeRequests; }
  void ShowBalloonAgain() override { ++balloons; }
  void EndDialog() override { ended = true; }

  // Test helpers.
  int FindRow(const std::string& loginId) const {
    for (int row = 0; row < RowCount(); ++row) {
      if (rows[row].texts[static_cast<int>(ListColumn::kLoginId)] == loginId) return row;
    }
    return -1;
  }
  bool Enabled(ToolButton button) const { return buttonEnabled[static_cast<int>(button)]; }
  std::string Status(const std::string& loginId) const {
    // An id without a row gives -1 from FindRow, and RowText then throws instead of returning an
    // empty status.
    return RowText(FindRow(loginId), ListColumn::kStatus);
  }

  uint64_t handle = 4242;
  std::string title;
  std::vector<std::string> headers;
  std::vector<std::string> tips;
  std::string trayTip;
  std::string trayBalloon;
  std::vector<Row> rows;
  int selected = -1;
  bool buttonEnabled[kToolButtonCount] = {true, true, true, true};
  bool startLatched = false;
  std::vector<Message> messages;
  std::deque<bool> answers;  // Yes/No answers, in order
  std::vector<ClientDialogRequest> dialogs;
  std::deque<DialogScript> dialogScripts;
  std::vector<bool> waitCursorChanges;
  bool visible = true;
  bool onRealDisplay = true;
  int minimizeRequests = 0;
  int balloons = 0;
  bool ended = false;
};
