#pragma once

#include <QLayout>
#include <QList>
#include <QSize>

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
  void setCells(const QList<QWidget*>& cells);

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

  QLayoutItem* m_header = nullptr;
  QList<QLayoutItem*> m_items;  // the cells
  // The cells' size, worked out once until the next invalidate(): a layout
  // asks for it many times per pass, and a grid may hold thousands.
  mutable QSize m_cellSize;
  mutable bool m_cellSizeKnown = false;
};

}  // namespace halvio::kit
