#pragma once
// A BridgeView that records what the controller shows and answers message boxes from a script.

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "bridge/shell/bridge_view.h"

class FakeView : public BridgeView {
 public:
  struct Row {
    tagZELClientData* record = nullptr;
    std::string texts[kListColumnCount];
    bool checked = false;
  };
  struct Message {
    std::string text;
    MessageIcon icon;
    bool yesNo;
  };

  uint64_t WindowHandle() const override { return handle; }
  void SetTitle(const std::string& text) override { title = text; }
  void SetColumnHeaders(const std::string (&h)[kListColumnCount]) override {
    headers.assign(std::begin(h), std::end(h));
  }
  int RowCount() const override { return static_cast<int>(rows.size()); }
  int AppendRow(tagZELClientData* record) override {
    rows.push_back(Row{record, {}, false});
    return RowCount() - 1;
  }
  void DeleteRow(int row) override { rows.erase(rows.begin() + row); }
  tagZELClientData* RowRecord(int row) const override { return rows.at(row).record; }
  std::string RowText(int row, ListColumn column) const override {
    return rows.at(row).texts[static_cast<int>(column)];
  }
  void SetRowText(int row, ListColumn column, const std::string& text) override {
    rows.at(row).texts[static_cast<int>(column)] = text;
  }
  bool IsRowChecked(int row) const override { return rows.at(row).checked; }
  void SetRowChecked(int row, bool checked) override { rows.at(row).checked = checked; }
  int SelectedRow() const override { return selected; }
  void SortRows(ListColumn column) override {
    const int index = static_cast<int>(column);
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
    if (!yesNo || answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool IsWindowVisible() const override { return visible; }
  void HideWindow() override { visible = false; }
  void PostMinimize() override { ++minimizeRequests; }
  void ShowBalloonAgain() override { ++balloons; }
  void EndDialog() override { ended = true; }

  uint64_t handle = 4242;
  std::string title;
  std::vector<std::string> headers;
  std::vector<Row> rows;
  int selected = -1;
  bool buttonEnabled[4] = {true, true, true, true};
  bool startLatched = false;
  std::vector<Message> messages;
  std::deque<bool> answers;  // Yes/No answers, in order
  bool visible = true;
  int minimizeRequests = 0;
  int balloons = 0;
  bool ended = false;
};
