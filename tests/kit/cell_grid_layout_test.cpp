// The grid of equal cells under a header: where the cells go, and how a new
// order of cells is taken over (the photos tab sets thousands at a time).
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/kit/cell_grid_layout.h"
#include "kit/qt_test_app.h"

namespace {

using halvio::kit::CellGridLayout;

QWidget* cell(QWidget* parent, int side = 50) {
  auto* widget = new QLabel(parent);
  widget->setFixedSize(side, side);
  widget->show();  // a hidden widget takes no room
  return widget;
}

class CellGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    halvio::test::qtApp();
    m_window = std::make_unique<QWidget>();
    m_grid = new CellGridLayout(m_window.get());
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_window->show();
  }
  // Lays the grid out at width (the gap is 6: three cells of 50 in 170).
  void layOut(int width) {
    m_grid->activate();
    m_grid->setGeometry(QRect(0, 0, width, m_grid->heightForWidth(width)));
  }
  std::unique_ptr<QWidget> m_window;
  CellGridLayout* m_grid = nullptr;
};

TEST_F(CellGrid, CellsGoRowByRowCentredAndANewOrderMovesThem) {
  QList<QWidget*> cells;
  for (int i = 0; i < 5; ++i) cells.append(cell(m_window.get()));
  m_grid->setCells(cells);
  EXPECT_EQ(m_grid->count(), 5);
  EXPECT_EQ(m_grid->columnsFor(170), 3);
  EXPECT_EQ(m_grid->heightForWidth(170), 50 + 6 + 50);
  layOut(170);
  // Three columns take 162 of 170: 4 on each side.
  EXPECT_EQ(cells[0]->geometry(), QRect(4, 0, 50, 50));
  EXPECT_EQ(cells[2]->geometry(), QRect(4 + 2 * 56, 0, 50, 50));
  EXPECT_EQ(cells[3]->geometry(), QRect(4, 56, 50, 50));

  // Reversed: the same items, the places swapped.
  QLayoutItem* firstItem = m_grid->itemAt(0);
  QList<QWidget*> reversed(cells.rbegin(), cells.rend());
  m_grid->setCells(reversed);
  EXPECT_EQ(m_grid->itemAt(4), firstItem) << "a held widget keeps its item";
  layOut(170);
  EXPECT_EQ(cells[4]->geometry(), QRect(4, 0, 50, 50));
  EXPECT_EQ(cells[0]->geometry(), QRect(4 + 56, 56, 50, 50));
}

TEST_F(CellGrid, SetCellsDropsTheItemsOfWidgetsLeftOutAndTakesWidgetsFromAnotherGrid) {
  QWidget other;
  auto* otherGrid = new CellGridLayout(&other);
  QWidget* visitor = cell(&other);
  otherGrid->setCells({visitor});
  QWidget* kept = cell(m_window.get());
  QPointer<QWidget> dropped = cell(m_window.get());
  m_grid->setCells({kept, dropped});

  m_grid->setCells({visitor, kept});
  EXPECT_EQ(m_grid->count(), 2);
  EXPECT_EQ(m_grid->itemAt(0)->widget(), visitor);
  EXPECT_EQ(visitor->parentWidget(), m_window.get()) << "moved under the grid's widget";
  EXPECT_EQ(otherGrid->count(), 0) << "and out of the grid it was in";
  ASSERT_FALSE(dropped.isNull()) << "a widget left out stays";
  EXPECT_EQ(m_grid->indexOf(dropped), -1);
  delete dropped;
}

TEST_F(CellGrid, ALargerCellMakesEveryPlaceLarger) {
  QWidget* a = cell(m_window.get());
  QWidget* b = cell(m_window.get());
  m_grid->setHeader(new QLabel("Today", m_window.get()));
  m_grid->setCells({a, b});
  layOut(300);
  EXPECT_EQ(b->size(), QSize(50, 50));
  b->setFixedSize(80, 70);
  layOut(300);
  // The places are those of cells of 80 x 70 now: three to a row of 300.
  EXPECT_EQ(m_grid->columnsFor(300), 3);
  EXPECT_EQ(b->size(), QSize(80, 70));
  EXPECT_EQ(b->x() - a->x(), 86);
}

}  // namespace
