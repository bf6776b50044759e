#pragma once

#include <QLayout>
#include <QList>

namespace halvio::kit {

// Cells of one size (the largest size hint among them) side by side, as many
// to a row as the width holds and at least one, rows one below the other,
// from the top left. Its height follows its width, so in a scroll area that
// resizes its widget nothing ever scrolls sideways. Takes over the items.
class CellGridLayout : public QLayout {
 public:
  explicit CellGridLayout(QWidget* parent = nullptr);
  ~CellGridLayout() override;

  // How many cells a row of width pixels holds (at least one).
  int columnsFor(int width) const;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(m_items.size()); }
  QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  QSize cellSize() const;
  int rowsFor(int width) const;

  QList<QLayoutItem*> m_items;
};

}  // namespace halvio::kit
