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

// A grid standing for more cells than it has widgets (the photos tab's long
// grid): its height follows every cell, the widgets go to the places of their
// cells, the cells in an area are found, and a new order is put in place at
// once, before the next layout pass, so that no cell ever shows in another's
// place or at the widget's corner.
TEST_F(CellGrid, AGridOfManyCellsPlacesTheWidgetsItHasAtOnce) {
  // The widgets are made first: showing a widget lays its window out anew.
  QList<QWidget*> cells;
  for (int i = 0; i < 3; ++i) cells.append(cell(m_window.get()));
  QWidget* newer = cell(m_window.get());
  m_grid->setCellSize(QSize(50, 50));
  auto* title = new QLabel("Today", m_window.get());
  title->show();
  m_grid->setHeader(title);
  m_grid->setCellCount(10);  // 3 to a row of 170: 4 rows
  const int header = title->sizeHint().height() + 6;
  EXPECT_EQ(m_grid->heightForWidth(170), header + 4 * 50 + 3 * 6);
  EXPECT_EQ(m_grid->cellsIn(QRect(0, 0, 170, 1000)), std::make_pair(0, 0)) << "nothing is known before a layout";
  layOut(170);
  // The rows touched: the second (y 56..105 under the header) and the third.
  EXPECT_EQ(m_grid->cellsIn(QRect(0, header + 60, 170, 60)), std::make_pair(3, 9));
  EXPECT_EQ(m_grid->cellsIn(QRect(0, header + 3 * 56, 170, 500)), std::make_pair(9, 10)) << "the last row's one";
  EXPECT_EQ(m_grid->cellsIn(QRect(0, header + 4 * 56, 170, 500)), std::make_pair(0, 0)) << "below the rows";

  m_grid->setCells(cells, 4);  // cells 4, 5, 6: no layout pass follows
  EXPECT_EQ(cells[0]->geometry(), QRect(4 + 56, header + 56, 50, 50));
  EXPECT_EQ(cells[2]->geometry(), QRect(4, header + 2 * 56, 50, 50));
  EXPECT_EQ(m_grid->cellRect(6), cells[2]->geometry());
  // A cell more at the front moves every cell one place on, at once.
  m_grid->setCells({newer, cells[0], cells[1], cells[2]}, 4);
  EXPECT_EQ(newer->geometry(), QRect(4 + 56, header + 56, 50, 50));
  EXPECT_EQ(cells[0]->geometry(), QRect(4 + 2 * 56, header + 56, 50, 50));
  EXPECT_EQ(cells[2]->geometry(), QRect(4 + 56, header + 2 * 56, 50, 50));
  const QList<QLabel*> shown = m_window->findChildren<QLabel*>();
  for (QLabel* a : shown) {
    for (QLabel* b : shown) {
      if (a == b) continue;
      EXPECT_FALSE(a->geometry().intersects(b->geometry())) << "two widgets in one place";
    }
  }
}

}  // namespace
