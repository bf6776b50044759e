#pragma once

#include <QLayout>
#include <QList>
#include <QSize>
#include <utility>

namespace halvio::kit {

// Cells of one size (the largest size hint among them) side by side, as many
// to a row as the width holds and at least one, rows one below the other,
// one gap (spacing()) between columns and between rows alike. The rows are
// centred: what the width has left over is split between the two sides.
// An optional header (a section's title) stands one gap above the first row,
// starting where the cells start. Its height follows its width and is
// exactly that of its rows (and header), so in a scroll area that resizes
// its widget nothing ever scrolls sideways and nothing lies below the last
// row. Takes over the items.
//
// A grid may stand for more cells than it holds widgets for (a long list of
// which only the part in view has widgets): setCellCount says how many cells
// there are, and its height follows them; setCells(cells, first) then gives
// the widgets of the cells first, first + 1, ...
class CellGridLayout : public QLayout {
 public:
  // The gap it starts with (setSpacing changes it).
  static constexpr int kGap = 6;

  explicit CellGridLayout(QWidget* parent = nullptr);
  ~CellGridLayout() override;

  // How many cells a row of width pixels holds (at least one).
  int columnsFor(int width) const;
  // Puts header (taken over) above the cells, replacing (and deleting) the
  // item of an earlier one.
  void setHeader(QWidget* header);

  // Makes cells, in this order, the layout's cells: the items of widgets it
  // holds already are kept, the others' are made (the widgets move under
  // the layout's widget), and those of widgets not named go (the widgets
  // stay, as they are). Unlike taking every item and adding the widgets
  // again, this costs no search of the layout per widget.
  // first: the index of the first of them among the grid's cells. While the
  // layout has a place (it was laid out), the cells are put in their places
  // at once: a cell never shows anywhere but where the grid lays it out.
  void setCells(const QList<QWidget*>& cells, int first = 0);

  // The cells the grid stands for (-1, as it starts: the cells it holds).
  void setCellCount(int count);
  int cellCount() const;
  // The cells' size (an invalid size, as it starts: the largest size hint
  // among the cells held).
  void setCellSize(const QSize& size);
  // The cells whose places touch area (in the coordinates of the layout's
  // widget) as laid out now: [first, end), empty before the first layout.
  std::pair<int, int> cellsIn(const QRect& area) const;
  // Where cell index lies as laid out now (an invalid rect before the first
  // layout).
  QRect cellRect(int index) const;

  // The cells; the header, when there is one, is item 0.
  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(m_items.size()) + (m_header ? 1 : 0); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  // Forgets the cell size worked out from the cells (a cell was added,
  // taken or changed its size hint).
  void invalidate() override;

 private:
  QSize cellSize() const;
  // The header's height and the gap below it; 0 without a header.
  int headerSpace() const;
  int cellsHeight(int rows) const;
  int cellsCount() const;
  // The rows' left edge and top within rect.
  QPoint origin(const QRect& rect) const;
  void placeCells(const QRect& rect);

  QLayoutItem* m_header = nullptr;
  QList<QLayoutItem*> m_items;  // the cells held
  int m_first = 0;              // the index of the first held among all cells
  int m_count = -1;             // all cells; -1: those held
  QSize m_fixedCellSize;
  // Where the layout last put the cells; unlike geometry(), kept when the
  // layout is invalidated, until it is laid out again.
  QRect m_laidOut;
  // The cells' size, worked out once until the next invalidate(): a layout
  // asks for it many times per pass, and a grid may hold thousands.
  mutable QSize m_cellSize;
  mutable bool m_cellSizeKnown = false;
};

}  // namespace halvio::kit
