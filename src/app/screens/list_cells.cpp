/*
 * Packs a row's key and text colour into one map-valued tag, reads them back for the screens and
 * the cell painter, and builds the centred choose-folder title bar.
 */
#include "app/screens/list_cells.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVariantMap>

#include "app/kit/shown_name.h"
#include "app/shell/toolbar_title.h"

namespace halvio::app {

void TintedCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  // A missing tag or colour converts to an invalid QColor, so such a row keeps the palette's own
  // text colour.
  const QColor color = index.data(kit::SnapshotModel::TagRole).toMap().value("color").value<QColor>();
  if (color.isValid()) opt.palette.setColor(QPalette::Text, color);
  kit::CellDelegate::paint(painter, opt, index);
}

QVariant rowTag(const QVariant& key, const QColor& color) {
  QVariantMap tag;
  tag.insert("key", key);
  if (color.isValid()) tag.insert("color", color);
  return tag;
}

QVariant rowKey(const kit::TableRow& row) { return row.tag.toMap().value("key"); }

QColor rowColor(const kit::TableRow& row) { return row.tag.toMap().value("color").value<QColor>(); }

QLabel* addChooseFolderToolbar(QWidget* screen, const QString& title) {
  auto* bar = new QWidget(screen);
  bar->setObjectName("chooseFolderToolbar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 4, 4, 4);
  row->addStretch(1);
  // The title names the file handed in, as the chooser has it.
  QLabel* label = makeToolbarTitleItem(kit::shownName(title), bar);
  row->addWidget(label);
  row->addStretch(1);
  // The bar lands after whatever the layout already holds, so the table must be added before this
  // call to stay above it.
  if (QLayout* layout = screen->layout()) layout->addWidget(bar);
  return label;
}

}  // namespace halvio::app
