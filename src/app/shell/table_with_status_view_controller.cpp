/*
 * Lays a list out as a whole screen and passes on what the user does with it: clicks and Return
 * leave as rowSelected, F5 and Ctrl+R reach the status header's pull. Status texts go to that same
 * header, which is made at first need and then kept. Going away only hides it; coming back
 * re-applies the text it still holds.
 */
#include "app/shell/table_with_status_view_controller.h"

#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

namespace halvio::app {

TableWithStatusViewController::TableWithStatusViewController(QWidget* parent)
    : Screen(parent), m_table(new StatusTableView(this)), m_model(new kit::SnapshotModel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_table);
  m_table->setModel(m_model);
  m_table->setItemDelegate(new kit::CellDelegate(m_table));
  m_table->setUniformItemSizes(false);
  // A row is chosen by a click, or by Return on the current row (a double
  // click is no second choice).
  connect(m_table, &QListView::clicked, this, [this](const QModelIndex& index) { emit rowSelected(index.row()); });
  connect(m_table, &StatusTableView::returnPressed, this, [this](const QModelIndex& index) {
    emit rowSelected(index.row());
  });
  // The keyboard works in the list when the screen has the focus.
  setFocusProxy(m_table);
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)}) {
    auto* refresh = new QShortcut(keys, this);
    // The keys work only while the focus is in this screen or a child of it, so another screen in
    // the window can bind the same ones.
    refresh->setContext(Qt::WidgetWithChildrenShortcut);
    connect(refresh, &QShortcut::activated, this, [this] { statusView()->pull(); });
  }
}

void TableWithStatusViewController::viewDidLoad() {
  // An earlier status may have made the header already; a second one would answer the same table's
  // drags too.
  if (!m_statusView) m_statusView = new StatusHeaderView(m_table);
}

StatusHeaderView* TableWithStatusViewController::statusView() {
  if (!m_statusView) m_statusView = new StatusHeaderView(m_table);
  return m_statusView;
}

void TableWithStatusViewController::viewWillAppear() {
  if (m_statusView) m_statusView->updateStatus();
}

void TableWithStatusViewController::viewWillDisappear() {
  if (m_statusView) m_statusView->hide(m_table);
}

void TableWithStatusViewController::setStatusText(const QString& text, bool showProgress, bool stays) {
  statusView()->setStatusText(text, showProgress, stays);
}

void TableWithStatusViewController::setWaitStatus(const QString& running, const QString& lastCause) {
  // With progress on, no hide countdown starts. "Refreshing..." and the cause "Timed out" give
  // "Refreshing...\nLast try: Timed out", so the cause has a line of its own.
  statusView()->setStatusText(lastCause.isEmpty() ? running : running + "\nLast try: " + lastCause, true);
}

}  // namespace halvio::app
