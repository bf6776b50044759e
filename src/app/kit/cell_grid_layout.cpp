#include "app/kit/cell_grid_layout.h"

#include <QWidget>
#include <algorithm>

namespace halvio::kit {

CellGridLayout::CellGridLayout(QWidget* parent) : QLayout(parent) { setSpacing(6); }

CellGridLayout::~CellGridLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void CellGridLayout::addItem(QLayoutItem* item) {
  m_items.append(item);
  invalidate();
}

QLayoutItem* CellGridLayout::takeAt(int index) {
  if (index < 0 || index >= m_items.size()) return nullptr;
  QLayoutItem* item = m_items.takeAt(index);
  invalidate();
  return item;
}

QSize CellGridLayout::cellSize() const {
  QSize size(0, 0);
  for (QLayoutItem* item : m_items) size = size.expandedTo(item->sizeHint());
  return size;
}

int CellGridLayout::columnsFor(int width) const {
  const QMargins margins = contentsMargins();
  const int cell = std::max(1, cellSize().width());
  const int room = width - margins.left() - margins.right();
  return std::max(1, (room + spacing()) / (cell + spacing()));
}

int CellGridLayout::rowsFor(int width) const {
  const int columns = columnsFor(width);
  return (count() + columns - 1) / columns;
}

int CellGridLayout::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int rows = rowsFor(width);
  const int cells = rows > 0 ? rows * cellSize().height() + (rows - 1) * spacing() : 0;
  return margins.top() + cells + margins.bottom();
}

QSize CellGridLayout::minimumSize() const {
  const QMargins margins = contentsMargins();
  const QSize cell = cellSize();
  const int width = margins.left() + cell.width() + margins.right();
  return QSize(width, heightForWidth(width));
}

QSize CellGridLayout::sizeHint() const {
  // Room for up to four cells a row, as the grid is usually shown.
  const QMargins margins = contentsMargins();
  const int columns = std::clamp(count(), 1, 4);
  const int width = margins.left() + columns * cellSize().width() + (columns - 1) * spacing() + margins.right();
  return QSize(width, heightForWidth(width));
}

void CellGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inside = rect.marginsRemoved(contentsMargins());
  const QSize cell = cellSize();
  const int columns = columnsFor(rect.width());
  for (int i = 0; i < count(); ++i) {
    const int column = i % columns, row = i / columns;
    const QPoint at(inside.left() + column * (cell.width() + spacing()), inside.top() + row * (cell.height() + spacing()));
    m_items[i]->setGeometry(QRect(at, cell));
  }
}

}  // namespace halvio::kit
