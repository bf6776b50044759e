/*
 * Places equally sized cells in centred rows and works out the height a width needs. Measuring,
 * placing and looking up cells all take their column count from columnsFor, so they agree on where
 * a cell lies. The widgets held may be only a window of the grid, starting at m_first: heights
 * follow the full count, while placing touches the window alone. setGeometry records its rect in
 * m_laidOut, and cellRect, cellsIn and the immediate placing in setCells work from that record.
 */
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
  // Only the layout item is deleted; the earlier header's widget stays a child of its parent.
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

void CellGridLayout::setCells(const QList<QWidget*>& cells, int first) {
  QHash<QWidget*, QLayoutItem*> held;
  held.reserve(m_items.size());
  // Maps each widget to its item, so finding a cell's item takes no walk through the list. Items
  // without a widget never enter the map and are deleted further down.
  for (QLayoutItem* item : m_items) {
    if (QWidget* widget = item->widget()) held.insert(widget, item);
  }
  QList<QLayoutItem*> items;
  items.reserve(cells.size());
  for (QWidget* cell : cells) {
    // take() removes the match, so a widget must be named only once in cells: a second mention
    // would find nothing and get a second item.
    QLayoutItem* item = held.take(cell);
    if (!item) {
      addChildWidget(cell);
      item = new QWidgetItemV2(cell);
    }
    items.append(item);
  }
  // The old list still owns the items not taken over; they must go before m_items is replaced, or
  // nothing would point to them any more.
  const QSet<QLayoutItem*> kept(items.begin(), items.end());
  for (QLayoutItem* item : m_items) {
    if (!kept.contains(item)) delete item;
  }
  m_items = std::move(items);
  m_first = std::max(0, first);
  invalidate();
  if (m_laidOut.isValid()) placeCells(m_laidOut);
}

void CellGridLayout::setCellCount(int count) {
  if (count == m_count) return;
  m_count = count;
  invalidate();
}

int CellGridLayout::cellCount() const { return cellsCount(); }

int CellGridLayout::cellsCount() const { return m_count < 0 ? static_cast<int>(m_items.size()) : m_count; }

void CellGridLayout::setCellSize(const QSize& size) {
  m_fixedCellSize = size;
  invalidate();
}

QLayoutItem* CellGridLayout::itemAt(int index) const {
  if (m_header) {
    if (index == 0) return m_header;
    --index;
  }
  // value() gives null for an index outside the list, which is how code that walks a layout learns
  // that it has reached the end.
  return m_items.value(index);
}

// The caller owns what it gets. Once the header is out, index 0 means the first cell, so the
// destructor's takeAt(0) loop empties the whole layout before it meets null.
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
  if (m_fixedCellSize.isValid()) return m_fixedCellSize;
  if (!m_cellSizeKnown) {
    // Without cells this stays 0 x 0, so code that divides by a cell's size raises the divisor to
    // at least 1.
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
  // A header whose widget is hidden counts as empty and takes no height. Without cells the gap is
  // left out as well, since no row follows.
  if (!m_header || m_header->isEmpty()) return 0;
  return m_header->sizeHint().height() + (cellsCount() == 0 ? 0 : spacing());
}

int CellGridLayout::cellsHeight(int rows) const {
  // The gaps lie only between rows: 3 rows of 40 pixels with a gap of 6 make 3 * 40 + 2 * 6 = 132.
  return rows > 0 ? rows * cellSize().height() + (rows - 1) * spacing() : 0;
}

int CellGridLayout::columnsFor(int width) const {
  const QMargins margins = contentsMargins();
  const int cell = std::max(1, cellSize().width());
  const int room = width - margins.left() - margins.right();
  // The last column needs no gap after it, so one gap is added to the room before dividing. With
  // cells of 100 and a gap of 6, a room of 418 gives 424 / 106 = 4 columns, and 417 gives 3.
  return std::max(1, (room + spacing()) / (cell + spacing()));
}

int CellGridLayout::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const int columns = columnsFor(width);
  // Rounds up, so a part-filled last row counts: 9 cells in 4 columns give 12 / 4 = 3 rows, and no
  // cells give 0.
  const int rows = (cellsCount() + columns - 1) / columns;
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
               margins.top() + headerSpace() + cellsHeight(cellsCount() == 0 ? 0 : 1) + margins.bottom());
}

QSize CellGridLayout::sizeHint() const {
  // Room for up to four cells a row, as the grid is usually shown.
  const QMargins margins = contentsMargins();
  const int columns = std::clamp(cellsCount(), 1, 4);
  const int width = margins.left() + columns * cellSize().width() + (columns - 1) * spacing() + margins.right();
  return QSize(width, heightForWidth(width));
}

void CellGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  m_laidOut = rect;
  placeCells(rect);
}

QPoint CellGridLayout::origin(const QRect& rect) const {
  const QRect inside = rect.marginsRemoved(contentsMargins());
  // columnsFor takes the margins off itself, so it gets the full width and not that of inside.
  const int columns = columnsFor(rect.width());
  // The rows are centred: the leftover is split between the two sides.
  const int rowWidth = columns * cellSize().width() + (columns - 1) * spacing();
  // When even a single cell is wider than the room, the leftover is negative; the row then starts
  // at the left margin instead of outside it.
  return QPoint(inside.left() + std::max(0, (inside.width() - rowWidth) / 2), inside.top() + headerSpace());
}

void CellGridLayout::placeCells(const QRect& rect) {
  const QRect inside = rect.marginsRemoved(contentsMargins());
  const QSize cell = cellSize();
  const int columns = columnsFor(rect.width());
  const QPoint start = origin(rect);
  if (m_header)
    m_header->setGeometry(QRect(start.x(), inside.top(), std::max(0, inside.right() + 1 - start.x()),
                                m_header->sizeHint().height()));
  for (int i = 0; i < m_items.size(); ++i) {
    const int index = m_first + i;
    // The place follows from the index in the whole grid, not in m_items: with m_first 10 and 4
    // columns, the widget at i = 3 is cell 13, in column 1 of row 3.
    const int column = index % columns, row = index / columns;
    const QRect place(
        QPoint(start.x() + column * (cell.width() + spacing()), start.y() + row * (cell.height() + spacing())), cell);
    // A hidden cell (one about to be shown) is put in its place too, which
    // its item would leave as it is: shown, it is where the grid lays it out.
    QWidget* widget = m_items[i]->widget();
    if (widget && widget->isHidden()) {
      widget->setGeometry(place);
      continue;
    }
    // Cells that stay where they are are not told again: a pass over a grid
    // of thousands then costs little more than the comparison.
    if (m_items[i]->geometry() != place) m_items[i]->setGeometry(place);
  }
}

QRect CellGridLayout::cellRect(int index) const {
  const QRect& rect = m_laidOut;
  // Only negative indexes are refused. One past the last cell gets the place it would have if the
  // grid went on.
  if (!rect.isValid() || index < 0) return QRect();
  const QSize cell = cellSize();
  const int columns = columnsFor(rect.width());
  const QPoint start = origin(rect);
  return QRect(QPoint(start.x() + index % columns * (cell.width() + spacing()),
                      start.y() + index / columns * (cell.height() + spacing())),
               cell);
}

// Whole rows are returned, judged by area's top and bottom alone. With the first row at y = 20, a
// pitch of 106, 4 columns and 14 cells, an area from y = 130 to 350 touches rows 1 to 3, which
// gives [4, 14).
std::pair<int, int> CellGridLayout::cellsIn(const QRect& area) const {
  const QRect& rect = m_laidOut;
  const int count = cellsCount();
  if (!rect.isValid() || !area.isValid() || count == 0) return {0, 0};
  const int pitch = std::max(1, cellSize().height() + spacing());
  const int columns = columnsFor(rect.width());
  const int top = origin(rect).y();
  const int rows = (count + columns - 1) / columns;
  // A row is counted from the top of its cells down to the next row's.
  const auto rowAt = [&](int y) { return y < top ? -1 : (y - top) / pitch; };
  const int firstRow = std::max(0, rowAt(area.top()));
  const int lastRow = std::min(rows - 1, rowAt(area.bottom()));
  // An area that ends above the first row has lastRow -1, and one below the last row has firstRow
  // past it; both end here.
  if (lastRow < firstRow) return {0, 0};
  return {firstRow * columns, std::min(count, (lastRow + 1) * columns)};
}

}  // namespace halvio::kit
