/*
 * Sets up the table and turns raw mouse events into the two owner callbacks. viewportEvent() sees
 * the events before the table does, and HitsTickBox() decides with the style's own geometry
 * whether a point lies on a tick box. The list never changes a tick itself, so an unset callback
 * simply means that nothing happens.
 */
#include "bridge/shell/link_list.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionViewItem>

LinkList::LinkList(QWidget* parent) : QTableWidget(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setStretchLastSection(true);
}

QRect LinkList::TickBoxRect(int row) const {
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const QModelIndex index = model()->index(row, 0);
  option.rect = visualRect(index);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  // The style is asked with the same options that drawing uses, so the clickable area matches the
  // visible box.
  option.checkState = static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
  return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
}

bool LinkList::HitsTickBox(const QPoint& position, int& row) const {
  const QModelIndex index = indexAt(position);
  if (!index.isValid() || index.column() != 0) return false;
  row = index.row();
  return TickBoxRect(row).contains(position);
}

bool LinkList::viewportEvent(QEvent* event) {
  int row = -1;
  switch (event->type()) {
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      // A double click arrives as press, release, double click, release. The first release already
      // counted as a click, so the second is dropped here; otherwise one double click would report
      // two.
      if (m_swallowRelease) {
        m_swallowRelease = false;
        break;
      }
      if (HitsTickBox(mouse->position().toPoint(), row) && onTickBoxClick) onTickBoxClick(row);
      break;
    }
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      m_swallowRelease = true;
      if (HitsTickBox(mouse->position().toPoint(), row)) return true;  // handled: nothing
      const QModelIndex index = indexAt(mouse->position().toPoint());
      if (index.isValid() && onRowDoubleClick) onRowDoubleClick(index.row());
      return true;
    }
    default:
      break;
  }
  return QTableWidget::viewportEvent(event);
}

void LinkList::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    // Accepted without reaching the base class, whose handling of the space bar could act on the
    // current cell.
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}
