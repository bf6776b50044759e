#pragma once

#include <QListView>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QTimer;
class QVariantAnimation;

namespace halvio::app {

// The spinning activity indicator of the status header.
class ActivityIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer* m_timer;
  int m_step = 0;
};

// The table of a list screen: a list view whose content can be pushed down
// by a top inset (the status header shows in it) and pulled down by a drag
// of the mouse at the top, as a phone's table is with a finger. The content
// offset is -(inset) at rest and -(the pull) while a pull goes beyond it.
// With the keyboard focus it always has a current row (the first, unless the
// user moved), and Return or Enter chooses it.
class StatusTableView : public QListView {
  Q_OBJECT
 public:
  explicit StatusTableView(QWidget* parent = nullptr);

  // How far the status header shows (0: hidden), within the room kept for
  // it above the rows.
  int topInset() const { return m_inset; }
  // Animated over ms milliseconds (0: at once).
  void setTopInset(int inset, int ms);
  // The room above the first row kept for the header whether it shows or
  // not, so that rows never move under the pointer when it comes or goes.
  int reservedTop() const { return m_reserved; }
  void setReservedTop(int height);
  int contentOffsetY() const;
  bool dragging() const { return m_dragging; }
  void setModel(QAbstractItemModel* model) override;

 signals:
  // The user let go of a drag that started at the top; offset is the
  // vertical content offset at that moment (negative when pulled down).
  void dragEnded(int offset);
  void layoutChanged();
  // Return or Enter on the current row.
  void returnPressed(const QModelIndex& index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void applyMargins();
  void ensureCurrentRow();

  int m_inset = 0;
  int m_reserved = 0;
  int m_rowBeforeReset = -1;  // the current row while the rows are replaced
  int m_pull = 0;
  bool m_dragging = false;
  int m_pressY = 0;
  QVariantAnimation* m_animation;
};

// The strip above a list screen's first row: a status text (one line, as
// many as it takes when it is long, elided at the end beyond kMaxLines),
// optionally with a spinning indicator; it slides into view while something
// is in progress and away a few seconds after it is over (a text that stays
// does not go), inside room the table keeps for it (the rows stay where they
// are while it comes and goes; the room grows and shrinks with the lines of
// the text). A pull of the table to 50 points or more fires the pull action
// (refresh). GUI thread.
class StatusHeaderView : public QWidget {
  Q_OBJECT
 public:
  // Heights and times of the header.
  static constexpr int kShownInset = 40;
  static constexpr int kShowMs = 200;
  static constexpr int kHideMs = 300;
  static constexpr int kPullToFire = -50;
  // The text's room: the width less this on each side (the indicator sits
  // in the left one).
  static constexpr int kTextMargin = 50;
  // Lines of text beyond which the rest is elided.
  static constexpr int kMaxLines = 8;

  explicit StatusHeaderView(StatusTableView* table);

  // The pull action; empty for none.
  void setTarget(std::function<void()> action) { m_action = std::move(action); }
  bool refreshing() const;
  // A null text is no text at all (the header hides at once). stays: the
  // text shows without hiding (a device's cause while it is not connected)
  // until the next text. The text is shown as given: a name or a cause from
  // outside in it went through kit::shownName where it was put in; a '\n'
  // starts a line of its own.
  void setStatusText(const QString& text, bool showProgress, bool stays = false);
  bool stays() const { return m_stays; }
  // Runs the pull action as a pull far enough does (F5, Ctrl+R); false when
  // there is none.
  bool pull();
  void updateStatus();
  void show(StatusTableView* table, bool autoHide);
  void hide(StatusTableView* table);
  void autoHide(StatusTableView* table);
  void scrollViewDidEndDragging(StatusTableView* table, int offset);

  QString statusText() const { return m_text; }
  // The height the header takes above the rows when shown: 40, more for a
  // text of more lines than two.
  int room() const { return m_room; }
  bool hasPendingHide() const;

 signals:
  // Each status set, as it is set: its text and whether the indicator turns.
  void statusSet(const QString& text, bool showProgress);

 public:
  // 3000 ms; tests shorten it.
  void setAutoHideDelay(int ms) { m_autoHideMs = ms; }

 private:
  void cancelPending();
  void layoutInside();

  QPointer<StatusTableView> m_table;
  QLabel* m_label;
  ActivityIndicator* m_activity;
  QTimer* m_hideTimer;
  QString m_text;  // null: no text
  std::function<void()> m_action;
  bool m_stays = false;
  int m_room = kShownInset;
  int m_autoHideMs = 3000;
};

}  // namespace halvio::app
