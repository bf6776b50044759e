#pragma once

#include <QColor>
#include <QVariant>

class QLabel;
class QWidget;

#include "app/kit/table_model.h"

namespace halvio::app {

// The cells of the devices and shares lists: the stock cells of the kit, with
// the row's text in a colour of its own (grey for a device that is signed out
// or a share of a disconnected device, red for a share that is gone). The
// row's tag is a map: "key" (the screen's key of the row) and "color".
class TintedCellDelegate : public kit::CellDelegate {
  Q_OBJECT
 public:
  using kit::CellDelegate::CellDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A tag of a row: its key and, when valid, the colour of its text.
QVariant rowTag(const QVariant& key, const QColor& color = QColor());
QVariant rowKey(const kit::TableRow& row);
QColor rowColor(const kit::TableRow& row);

// The toolbar of the devices and shares screens in choose-folder mode: the
// centred title telling the user what to pick (it may name a file: taken
// as a name, through kit::shownName), added below the screen's table.
// Returns the title label.
QLabel* addChooseFolderToolbar(QWidget* screen, const QString& title);

}  // namespace halvio::app
