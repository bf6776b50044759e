/*
 * Serves a list view from a snapshot of rows and draws each row by its kind. The view asks the
 * delegate, which picks a painter by KindRole; the painter reads the texts and the icon back
 * through the model's data(). One layout step decides where everything goes and how the texts are
 * cut, and both the drawing and the tool tip check use it, so a tip appears exactly when the drawn
 * texts differ from the whole ones.
 */
#include "app/kit/table_model.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"

namespace halvio::kit {

// Pointers and references got earlier from row() or rows() must not be used after this: the old
// rows are gone.
void SnapshotModel::setRows(QVector<TableRow> rows) {
  beginResetModel();
  m_rows = std::move(rows);
  endResetModel();
}

void SnapshotModel::setRow(int index, TableRow row) {
  if (index < 0 || index >= m_rows.size()) return;
  m_rows[index] = std::move(row);
  // The parameter hides the model's own index(), hence this->. The signal names no roles, which
  // tells the view that all of them may have changed.
  const QModelIndex changed = this->index(index);
  emit dataChanged(changed, changed);
}

const TableRow* SnapshotModel::row(int index) const {
  return index >= 0 && index < m_rows.size() ? &m_rows[index] : nullptr;
}

// A list has no rows under a row, so a valid parent gets 0.
int SnapshotModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows.size(); }

QVariant SnapshotModel::data(const QModelIndex& index, int role) const {
  // An invalid index has row -1, which row() answers with null, so it ends here too.
  const TableRow* r = row(index.row());
  if (!r || index.column() != 0) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // Only the model's answer is escaped; row(index)->text stays the raw name, fit to be used as
      // a key.
      return shownName(r->text);
    case Qt::DecorationRole: {
      QIcon icon = r->icon;
      // The row's own icon wins. The provider is asked at every request and its answer is not
      // kept, so it should be quick.
      if (icon.isNull() && m_iconProvider) icon = m_iconProvider(*r);
      return icon.isNull() ? QVariant() : QVariant(icon);
    }
    case KindRole:
      return static_cast<int>(r->kind);
    case DetailRole:
      return r->detail;
    case DisclosureRole:
      return r->disclosure;
    case TagRole:
      return r->tag;
    default:
      return {};
  }
}

Qt::ItemFlags SnapshotModel::flags(const QModelIndex& index) const {
  const TableRow* r = row(index.row());
  if (!r) return Qt::NoItemFlags;
  // A disabled row can be neither selected nor activated, and the style draws it greyed.
  return r->enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

namespace {

// Shared drawing: background and selection, icon, then the kind's texts.
class BasePainter : public CellDelegate::KindPainter {
 public:
  explicit BasePainter(CellKind kind) : m_kind(kind) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    // With text and icon taken out, the style draws only the ground, the selection and the focus;
    // the parts are then drawn at the places layout() gives. It is given the untouched option, as
    // in cutShort, so both get the same result.
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;  // the row's ground spans the whole row
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
    const Layout l = layout(option, index);
    if (!l.icon.isNull()) l.icon.paint(p, l.iconRect);
    if (l.disclosure) {
      p->save();
      p->setPen(option.palette.color(QPalette::Mid));
      p->drawText(l.disclosureRect, Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8("\u203a"));
      p->restore();
    }
    const bool selected = option.state & QStyle::State_Selected;
    const QColor main = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor second = selected ? main : option.palette.color(QPalette::PlaceholderText);
    if (!l.detail.isEmpty()) {
      // Save and restore keep the smaller font and the paler pen from reaching the main text
      // below.
      p->save();
      if (m_kind == CellKind::Subtitle) p->setFont(l.detailFont);
      p->setPen(second);
      p->drawText(l.detailRect, l.detailAlignment, l.detail);
      p->restore();
    }
    p->save();
    p->setPen(main);
    p->drawText(l.textRect, l.textAlignment, l.text);
    p->restore();
  }

  bool cutShort(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const Layout l = layout(option, index);
    // Compares the texts as laid out with the model's. A Basic row draws no detail, so one that
    // carries a detail counts as cut short and its tip shows it.
    return l.text != index.data(Qt::DisplayRole).toString() ||
           l.detail != index.data(SnapshotModel::DetailRole).toString();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const int line = QFontMetrics(option.font).height();
    // The height depends on the kind and the font alone, never on the texts: with a 16 pixel line,
    // 46 for Subtitle and 38 for the others.
    return QSize(200, m_kind == CellKind::Subtitle ? 2 * line + 14 : line + 22);
  }

 private:
  // Where each part of the row goes, and its texts as they fit there.
  struct Layout {
    QIcon icon;
    QRect iconRect;
    bool disclosure = false;
    QRect disclosureRect;
    QString text, detail;  // as drawn
    QRect textRect, detailRect;
    int textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    int detailAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    QFont detailFont;
  };

  Layout layout(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    Layout l;
    QRect r = option.rect.adjusted(8, 2, -8, -2);
    l.icon = index.data(Qt::DecorationRole).value<QIcon>();
    // At most 32 pixels, with 4 free above and below in a lower row: a row 38 high leaves 34 here,
    // so the icon is 26; one 46 high leaves 42 and gets 32.
    const int iconSize = r.height() - 8 > 32 ? 32 : r.height() - 8;
    if (!l.icon.isNull()) {
      l.iconRect = QRect(r.left(), r.top() + (r.height() - iconSize) / 2, iconSize, iconSize);
      r.setLeft(r.left() + iconSize + 8);
    }
    l.disclosure = index.data(SnapshotModel::DisclosureRole).toBool();
    if (l.disclosure) {
      // Taken before the right edge moves in, so the right-aligned mark falls in the 16 pixels the
      // texts give up.
      l.disclosureRect = r;
      r.setRight(r.right() - 16);
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    const QString detail = index.data(SnapshotModel::DetailRole).toString();
    const QFontMetrics fm(option.font);
    l.detailFont = option.font;
    if (m_kind == CellKind::Subtitle && !detail.isEmpty()) {
      l.detailFont.setPointSizeF(option.font.pointSizeF() * 0.85);
      // The name sits at the bottom of the upper half and the detail at the top of the lower one,
      // so the two lines meet in the middle of the row.
      const int half = r.height() / 2;
      l.textRect = QRect(r.left(), r.top(), r.width(), half);
      l.textAlignment = Qt::AlignLeft | Qt::AlignBottom;
      l.text = fittedText(fm, text, Qt::ElideMiddle, r.width());
      l.detailRect = QRect(r.left(), r.top() + half, r.width(), half);
      l.detailAlignment = Qt::AlignLeft | Qt::AlignTop;
      l.detail = fittedText(QFontMetrics(l.detailFont), detail, Qt::ElideRight, r.width());
    } else if (m_kind == CellKind::Value && !detail.isEmpty()) {
      // The detail gets the width it needs, up to half the row. In 300 pixels, a detail of 60
      // leaves the name 232; one of 200 is cut to 150 and leaves 142. The 8 is the gap between
      // them.
      const int detailWidth = qMin(fm.horizontalAdvance(detail), r.width() / 2);
      l.detailRect = r;
      l.detailAlignment = Qt::AlignRight | Qt::AlignVCenter;
      l.detail = fittedText(fm, detail, Qt::ElideRight, detailWidth);
      l.textRect = r.adjusted(0, 0, -detailWidth - 8, 0);
      l.text = fittedText(fm, text, Qt::ElideMiddle, r.width() - detailWidth - 8);
    } else {
      // Subtitle and Value rows without a detail come here too and look like Basic ones.
      l.textRect = r;
      l.text = fittedText(fm, text, Qt::ElideMiddle, r.width());
    }
    return l;
  }

  CellKind m_kind;
};

}  // namespace

// Every kind has a painter from the start, and setPainter ignores null, so painterFor's fallback
// to Basic always finds one.
CellDelegate::CellDelegate(QObject* parent) : QStyledItemDelegate(parent) {
  for (CellKind kind : {CellKind::Basic, CellKind::Subtitle, CellKind::Value})
    m_painters[kind] = std::make_shared<BasePainter>(kind);
}

void CellDelegate::setPainter(CellKind kind, std::shared_ptr<KindPainter> painter) {
  if (painter) m_painters[kind] = std::move(painter);
}

const CellDelegate::KindPainter* CellDelegate::painterFor(const QModelIndex& index) const {
  const auto kind = static_cast<CellKind>(index.data(SnapshotModel::KindRole).toInt());
  auto it = m_painters.find(kind);
  return it == m_painters.end() ? m_painters.at(CellKind::Basic).get() : it->second.get();
}

void CellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  // Fills in the row's font, palette and state, which the painter measures and draws with;
  // helpEvent does the same, so its cutShort sees what was drawn.
  initStyleOption(&opt, index);
  painterFor(index)->paint(painter, opt, index);
}

QSize CellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  return painterFor(index)->sizeHint(option, index);
}

bool CellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                             const QModelIndex& index) {
  if (!event || event->type() != QEvent::ToolTip || !index.isValid())
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  // A row whose texts are cut short shows them whole in its tool tip.
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  QString whole;
  if (painterFor(index)->cutShort(opt, index)) {
    whole = index.data(Qt::DisplayRole).toString();
    if (const QString detail = index.data(SnapshotModel::DetailRole).toString(); !detail.isEmpty())
      whole += "\n" + detail;
  }
  // Also called with an empty text, which hides the tip of the row the pointer was on before.
  showWholeRowText(event, view, option.rect, whole);
  return true;
}

void showWholeRowText(QHelpEvent* event, QAbstractItemView* view, const QRect& row, const QString& whole) {
  if (whole.isEmpty())
    QToolTip::hideText();
  else
    QToolTip::showText(event->globalPos(), plainToolTip(whole), view ? view->viewport() : nullptr, row);
}

}  // namespace halvio::kit
