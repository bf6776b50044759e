/*
 * Draws the rows of a file list and shows the whole name as a tooltip where it was cut. The row's
 * tag map picks one of three layouts: a centred text for an empty list, an icon and name for a
 * folder, or a picture with name, size and date for a file. Painting and the tooltip both take the
 * name's space from nameRoom, so a change to the layout has to be made there for the two to agree.
 */
#include "app/screens/file_cell_delegate.h"

#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/kit/table_model.h"
#include "app/kit/text_fit.h"

namespace halvio::app {
namespace {

// The cached mark: a green disc with a white tick.
void paintCachedMark(QPainter* p, const QRect& picture) {
  const int size = 14;
  // QRect::right() is the last pixel inside, hence the + 1: for a picture spanning x 8 to 71 the
  // mark spans 58 to 71, flush with the corner.
  const QRect mark(picture.right() - size + 1, picture.bottom() - size + 1, size, size);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  p->setBrush(QColor(0x2e, 0x9d, 0x48));
  p->drawEllipse(mark);
  QPen tick(Qt::white, 2);
  p->setPen(tick);
  QPainterPath path;
  path.moveTo(mark.left() + 3.5, mark.top() + 7.5);
  path.lineTo(mark.left() + 6, mark.top() + 10);
  path.lineTo(mark.left() + 10.5, mark.top() + 4);
  p->drawPath(path);
  p->restore();
}

}  // namespace

// The style first draws the row's ground and selection from an option stripped of text and icon;
// the contents then go on top by hand. Without the stripping, name and icon would appear twice.
void FileCellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  opt.text.clear();
  opt.icon = QIcon();
  opt.features &= ~QStyleOptionViewItem::HasDecoration;  // the row's ground spans the whole row
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);

  const QVariantMap tag = index.data(kit::SnapshotModel::TagRole).toMap();
  const QString name = index.data(Qt::DisplayRole).toString();
  const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
  const bool selected = option.state & QStyle::State_Selected;
  // Selection wins over grey, so a greyed name stays readable on the highlight.
  const QColor text = selected ? option.palette.color(QPalette::HighlightedText)
                      : tag.value("grey").toBool() ? QColor(0x8e, 0x8e, 0x93)
                                                   : option.palette.color(QPalette::Text);
  QRect r = option.rect.adjusted(8, 4, -8, -4);
  p->save();
  const QFontMetrics fm(option.font);
  if (tag.value("empty").toBool()) {
    p->setPen(option.palette.color(QPalette::PlaceholderText));
    p->drawText(r, Qt::AlignCenter, name);
  } else if (tag.value("folder").toBool()) {
    const int iconSize = 32;
    // Centred in height: a row of 54 leaves 46 inside the margins, so the icon starts 7 below
    // their top.
    if (!icon.isNull()) icon.paint(p, QRect(r.left(), r.top() + (r.height() - iconSize) / 2, iconSize, iconSize));
    r = nameRoom(option.rect, tag);
    p->setPen(text);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, kit::fittedText(fm, name, Qt::ElideMiddle, r.width()));
  } else {
    // The picture on the row's own ground (a type icon has a transparent
    // background; a thumbnail is drawn as it is).
    const QRect picture(r.left(), r.top() + (r.height() - 43) / 2, 64, 43);
    if (!icon.isNull()) {
      // Scaled to fit, keeping its aspect.
      const QSize available = picture.size();
      const QPixmap pixmap = icon.pixmap(tag.value("thumbnail").toBool() ? QSize(160, 120) : QSize(40, 40));
      // A thumbnail fills as much of the 64 by 43 picture as its shape allows: 160 by 120 becomes
      // 57 by 43, starting 3 from the left.
      QSize shown = pixmap.size().scaled(available, Qt::KeepAspectRatio);
      // A type icon is never enlarged, only limited to 36 a side, so it looks smaller than a
      // thumbnail.
      if (!tag.value("thumbnail").toBool()) shown = pixmap.size().boundedTo(QSize(36, 36));
      const QRect target(picture.left() + (available.width() - shown.width()) / 2,
                         picture.top() + (available.height() - shown.height()) / 2, shown.width(), shown.height());
      p->drawPixmap(target, pixmap);
    }
    // Drawn after the picture so that it lies on top, and also when the row has no icon.
    if (tag.value("cached").toBool()) paintCachedMark(p, picture);
    const QRect texts = nameRoom(option.rect, tag);
    // The name sits at the bottom of the upper half and the size and date at the top of the lower
    // one, so the two lines meet in the middle.
    const int half = texts.height() / 2;
    p->setPen(text);
    p->drawText(QRect(texts.left(), texts.top(), texts.width(), half), Qt::AlignLeft | Qt::AlignBottom,
                kit::fittedText(fm, name, Qt::ElideMiddle, texts.width()));
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.85);
    p->setFont(small);
    p->setPen(selected ? text : option.palette.color(QPalette::PlaceholderText));
    // The size, and the date beside it (not at the far edge of a wide row).
    const QRect second(texts.left(), texts.top() + half, texts.width(), half);
    const QFontMetrics smallMetrics(small);
    const QString size = tag.value("size").toString();
    // Reserving at least the width of "999.9 MB" lines the dates up from row to row; only a wider
    // size pushes its date further right. The 12 is the gap between them.
    const int sizeWidth = std::max(smallMetrics.horizontalAdvance(QStringLiteral("999.9 MB")),
                                   smallMetrics.horizontalAdvance(size)) + 12;
    p->drawText(second, Qt::AlignLeft | Qt::AlignTop, size);
    // The limit keeps the date's room from turning negative in a narrow row: 72 wanted out of 40
    // leaves a width of 0.
    const QRect dateRect = second.adjusted(std::min(sizeWidth, second.width()), 0, 0, 0);
    p->drawText(dateRect, Qt::AlignLeft | Qt::AlignTop,
                kit::fittedText(smallMetrics, tag.value("date").toString(), Qt::ElideRight, dateRect.width()));
    p->setFont(option.font);
    p->setPen(option.palette.color(QPalette::Mid));
    // The dots go in the strip that nameRoom keeps free at the right of file rows; folder rows
    // have neither.
    p->drawText(QRect(r.right() - kMoreWidth, r.top(), kMoreWidth, r.height()), Qt::AlignCenter,
                QString::fromUtf8("\u22ef"));
  }
  p->restore();
}

// For a row 300 wide starting at 0, a folder's name gets x 50 and width 242; a file's gets x 74 +
// 8 = 82 and width 210 less kMoreWidth.
QRect FileCellDelegate::nameRoom(const QRect& row, const QVariantMap& tag) {
  const QRect r = row.adjusted(8, 4, -8, -4);
  if (tag.value("folder").toBool()) return r.adjusted(32 + 10, 0, 0, 0);
  return r.adjusted(64 + 10, 0, -kMoreWidth, 0);
}

bool FileCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  if (!event || event->type() != QEvent::ToolTip || !index.isValid())
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QVariantMap tag = index.data(kit::SnapshotModel::TagRole).toMap();
  const QString name = index.data(Qt::DisplayRole).toString();
  // Measured with the row's font against the same room paint used, so the answer matches what was
  // drawn. The centred text of an empty list is not counted as cut.
  const bool cut = !tag.value("empty").toBool() &&
                   QFontMetrics(option.font).horizontalAdvance(name) > nameRoom(option.rect, tag).width();
  kit::showWholeRowText(event, view, option.rect, cut ? name : QString());
  // The tooltip event counts as handled even for a name that fits, so the base class adds no
  // tooltip of its own.
  return true;
}

// As wide as the list gives (the texts are fitted into the row).
QSize FileCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return QSize(120, 54); }

}  // namespace halvio::app
