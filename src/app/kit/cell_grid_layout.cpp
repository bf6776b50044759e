#include "app/kit/cell_grid_layout.h"

#include <QHash>
#include <QSet>
#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

namespace halvio::kit {

CellGridLayout::CellGridLayout(QWidget* parent) : QLayout(parent) { setSpacing(kGap); }

CellGridLayout::~CellGridLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void CellGridLayout::setHeader(QWidget* header) {
  delete m_header;
  m_header = nullptr;
  if (header) {
    addChildWidget(header);
    m_header = new QWidgetItem(header);
  }
  invalidate();
}

void CellGridLayout::addItem(QLayoutItem* item) {
  m_items.append(item);
  invalidate();
}

void CellGridLayout::setCells(const QList<QWidget*>& cells) {
  QHash<QWidget*, QLayoutItem*> held;
  held.reserve(m_items.size());
  for (QLayoutItem* item : m_items) {
    if (QWidget* widget = item->widget()) held.insert(widget, item);
  }
  QList<QLayoutItem*> items;
  items.reserve(cells.size());
  for (QWidget* cell : cells) {
    QLayoutItem* item = held.take(cell);
    if (!item) {
      addChildWidget(cell);
      item = new QWidgetItemV2(cell);
    }
    items.append(item);
  }
  const QSet<QLayoutItem*> kept(items.begin(), items.end());
  for (QLayoutItem* item : m_items) {
    if (!kept.contains(item)) delete item;
  }
  m_items = std::move(items);
  invalidate();
}

QLayoutItem* CellGridLayout::itemAt(int index) const {
  if (m_header) {
    if (index == 0) return m_header;
    --index;
  }
  return m_items.value(index);
}

QLayoutItem* CellGridLayout::takeAt(int index) {
  QLayoutItem* item = nullptr;
  if (m_header && index == 0) {
    std::swap(item, m_header);
  } else {
    if (m_header) --index;
    if (index < 0 || index >= m_items.size()) return nullptr;
    item = m_items.takeAt(index);
  }
  invalidate();
  return item;
}

QSize CellGridLayout::cellSize() const {
  if (!m_cellSizeKnown) {
    QSize size(0, 0);
    for (QLayoutItem* item : m_items) size = size.expandedTo(item->sizeHint());
    m_cellSize = size;
    m_cellSizeKnown = true;
  }
  return m_cellSize;
}

void CellGridLayout::invalidate() {
  m_cellSizeKnown = false;
  QLayout::invalidate();
}

int CellGridLayout::headerSpace() const {
  if (!m_header || m_header->isEmpty()) return 0;
  return m_header->sizeHint().height() + (m_items.isEmpty() ? 0 : spacing());
}

int CellGridLayout::cellsHeight(int rows) const {
  return rows > 0 ? rows * cellSize().height() + (rows - 1) * spacing() : 0;
}

int CellGridLayout::columnsFor(int width) const {
  const QMargins margins = contentsMargins();
  const int cell = std::max(1, cellSize().width());
  const int room = width - margins.left() - margins.right();
  return std::max(1, (room + spacing()) / (cell + spacing()));
}

int CellGridLayout::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int columns = columnsFor(width);
  const int rows = (static_cast<int>(m_items.size()) + columns - 1) / columns;
  return margins.top() + headerSpace() + cellsHeight(rows) + margins.bottom();
}

QSize CellGridLayout::minimumSize() const {
  // One column wide and one row high: the height that a width needs comes
  // from heightForWidth, never from the minimum (which would be the height of
  // a single column of every cell).
  const QMargins margins = contentsMargins();
  const QSize cell = cellSize();
  int width = cell.width();
  if (m_header) width = std::max(width, m_header->minimumSize().width());
  return QSize(margins.left() + width + margins.right(),
               margins.top() + headerSpace() + cellsHeight(m_items.isEmpty() ? 0 : 1) + margins.bottom());
}

QSize CellGridLayout::sizeHint() const {
  // Room for up to four cells a row, as the grid is usually shown.
  const QMargins margins = contentsMargins();
  const int columns = std::clamp(static_cast<int>(m_items.size()), 1, 4);
  const int width = margins.left() + columns * cellSize().width() + (columns - 1) * spacing() + margins.right();
  return QSize(width, heightForWidth(width));
}

void CellGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect inside = rect.marginsRemoved(contentsMargins());
  const QSize cell = cellSize();
  const int columns = columnsFor(rect.width());
  // The rows are centred: the leftover is split between the two sides.
  const int rowWidth = columns * cell.width() + (columns - 1) * spacing();
  const int left = inside.left() + std::max(0, (inside.width() - rowWidth) / 2);
  if (m_header)
    m_header->setGeometry(QRect(left, inside.top(), std::max(0, inside.right() + 1 - left),
                                m_header->sizeHint().height()));
  const int top = inside.top() + headerSpace();
  for (int i = 0; i < m_items.size(); ++i) {
    const int column = i % columns, row = i / columns;
    const QRect place(QPoint(left + column * (cell.width() + spacing()), top + row * (cell.height() + spacing())), cell);
    // Cells that stay where they are are not told again: a pass over a grid
    // of thousands then costs little more than the comparison.
    if (m_items[i]->geometry() != place) m_items[i]->setGeometry(place);
  }
}

}  // namespace halvio::kit
