#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <QVariant>
#include <QVector>
#include <functional>
#include <map>
#include <memory>

namespace halvio::kit {

// The kinds of cell the list screens draw.
enum class CellKind {
  Basic,     // one line of text, optional icon
  Subtitle,  // text with a smaller second line under it
  Value,     // text on the left, the detail on the right
};

// One row of a table: everything a cell shows, copied out of the core by the
// screen before it is handed to the model.
struct TableRow {
  CellKind kind = CellKind::Basic;
  // The row's name as the device or the cloud gave it (the screen's own key
  // too): the model shows it through kit::shownName.
  QString text;
  // A line about the row (a share's comment, why a device is not
  // connected), shown as given: whatever it quotes from outside went
  // through kit::shownName when it was made.
  QString detail;
  QIcon icon;
  bool disclosure = false;  // a '>' at the right: the row leads further
  bool enabled = true;
  QVariant tag;  // the screen's own key of the row (an index, a URL)
};

// A list model over a snapshot of rows. The screen builds the rows from what
// it read of the core (a screen with many rows builds them on a worker
// thread) and replaces them as a whole, or one row at a time; data() only
// reads the snapshot, never the core, so drawing never waits for a lock or
// the network. GUI thread only.
class SnapshotModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KindRole = Qt::UserRole + 1, DetailRole, DisclosureRole, TagRole };
  // The icon of a row that has none of its own, asked for when the row is
  // drawn (rows built off the GUI thread carry no QIcon: icons and pixmaps
  // belong to the GUI thread). On the GUI thread; a null icon draws none.
  using IconProvider = std::function<QIcon(const TableRow& row)>;

  explicit SnapshotModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  // Replaces every row: the view is reset.
  void setRows(QVector<TableRow> rows);
  // Replaces one row (ignored out of range): only that row is signalled as
  // changed, the view keeps its layout, scroll position and selection.
  void setRow(int index, TableRow row);
  void setIconProvider(IconProvider provider) { m_iconProvider = std::move(provider); }
  const QVector<TableRow>& rows() const { return m_rows; }
  const TableRow* row(int index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  QVector<TableRow> m_rows;
  IconProvider m_iconProvider;
};

// Draws each row with the painter of its kind (one per CellKind, replaceable
// by a screen that needs its own cells).
class CellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  class KindPainter {
   public:
    virtual ~KindPainter() = default;
    virtual void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const = 0;
    virtual QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const = 0;
    // Whether a text of the row is drawn cut short ("…"): its tool tip then
    // holds the texts whole.
    virtual bool cutShort(const QStyleOptionViewItem&, const QModelIndex&) const { return false; }
  };

  explicit CellDelegate(QObject* parent = nullptr);
  void setPainter(CellKind kind, std::shared_ptr<KindPainter> painter);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  const KindPainter* painterFor(const QModelIndex& index) const;
  std::map<CellKind, std::shared_ptr<KindPainter>> m_painters;
};

// At a tool tip event over a row: shows whole, as plain text, what the row
// draws cut short; nothing (and no earlier tip) when whole is empty.
void showWholeRowText(QHelpEvent* event, QAbstractItemView* view, const QRect& row, const QString& whole);

}  // namespace halvio::kit
