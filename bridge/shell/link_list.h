#pragma once
// The main window's list of links: a report view with grid lines, full-row single selection
// and a tick box in the first column. The tick box is not toggled by the list itself: a click
// on it is handed to the owner, which decides (rights, confirmation) and sets the tick.
// Double clicks outside the tick box ask for Edit; the space bar toggles nothing.
//
// Lives on the Qt main thread; owned by the main window.

#include <QTableWidget>

#include <functional>

class LinkList : public QTableWidget {
 public:
  explicit LinkList(QWidget* parent = nullptr);

  std::function<void(int row)> onTickBoxClick;
  std::function<void(int row)> onRowDoubleClick;

  // Where the tick box of a row is drawn, in viewport coordinates.
  QRect TickBoxRect(int row) const;

 protected:
  bool viewportEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool HitsTickBox(const QPoint& position, int& row) const;

  bool m_swallowRelease = false;  // the release that ends a double click
};
