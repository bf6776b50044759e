#pragma once

#include <QStyledItemDelegate>
#include <QVariantMap>

namespace halvio::app {

// The rows of the folder screen. A folder row: its icon and name. A file
// row: its picture (thumbnail or type icon, with the cached mark in its
// lower right corner when a local copy exists), the name, and under it the
// size with the last-write time beside it; "⋯" at the right opens its menu.
// Names are grey while the device is not connected. The row's facts come in
// its tag (a map made by fileRowTag).
class FileCellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kMoreWidth = 40;  // the menu area at the right of a file row

  explicit FileCellDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A name cut short ("…") is shown whole in the row's tool tip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  // The room the row's name is drawn in.
  static QRect nameRoom(const QRect& row, const QVariantMap& tag);
};

}  // namespace halvio::app
