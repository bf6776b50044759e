#pragma once

#include "app/kit/screen.h"
#include "app/kit/table_model.h"
#include "app/shell/status_header_view.h"

namespace halvio::app {

// The base of the list screens (devices, shares, folders, settings): a table
// over a snapshot model with a status header above its first row. The header
// is hidden whenever the screen goes and its state re-applied whenever the
// screen comes, so a status set while the screen was away shows on return.
// F5 and Ctrl+R fire the header's pull action (refresh), as a pull does.
class TableWithStatusViewController : public kit::Screen {
  Q_OBJECT
 public:
  explicit TableWithStatusViewController(QWidget* parent = nullptr);

  void setStatusText(const QString& text, bool showProgress, bool stays = false);
  void setStatusText(const QString& text) { setStatusText(text, false); }
  // Something the user waits for runs (a connect of the screen's device, a
  // listing it asked for): the indicator turns beside running
  // ("Connecting...", "Refreshing..."), and the cause of the last try, when
  // one failed, stays readable under it ("Last try: ...", shown text), so the
  // wait is neither hidden behind an old failure nor mistaken for a new one.
  void setWaitStatus(const QString& running, const QString& lastCause);

  StatusTableView* tableView() const { return m_table; }
  // Made with the view (viewDidLoad), or at the first ask.
  StatusHeaderView* statusView();
  kit::SnapshotModel* tableModel() const { return m_model; }

 signals:
  // A row was chosen (clicked or activated).
  void rowSelected(int row);

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewWillDisappear() override;

 private:
  StatusTableView* m_table;
  kit::SnapshotModel* m_model;
  StatusHeaderView* m_statusView = nullptr;
};

}  // namespace halvio::app
