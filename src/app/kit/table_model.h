#pragma once

#include <QAbstractListModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <QVariant>
#include <QVector>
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
  QString text;
  QString detail;
  QIcon icon;
  bool disclosure = false;  // a '>' at the right: the row leads further
  bool enabled = true;
  QVariant tag;  // the screen's own key of the row (an index, a URL)
};

// A list model over a snapshot of rows. The screen builds the rows on the GUI
// thread from what it read of the core and replaces them as a whole; data()
// only reads the snapshot, never the core, so drawing never waits for a lock
// or the network.
class SnapshotModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KindRole = Qt::UserRole + 1, DetailRole, DisclosureRole, TagRole };

  explicit SnapshotModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setRows(QVector<TableRow> rows);
  const QVector<TableRow>& rows() const { return m_rows; }
  const TableRow* row(int index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  QVector<TableRow> m_rows;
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
  };

  explicit CellDelegate(QObject* parent = nullptr);
  void setPainter(CellKind kind, std::shared_ptr<KindPainter> painter);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const KindPainter* painterFor(const QModelIndex& index) const;
  std::map<CellKind, std::shared_ptr<KindPainter>> m_painters;
};

}  // namespace halvio::kit
