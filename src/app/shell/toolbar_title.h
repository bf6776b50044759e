#pragma once

#include <QLabel>

namespace halvio::app {

// The centred title the devices and shares screens put in their toolbars:
// 300 by 20, blue text (0, 0.48, 1), on one line at its size where it fits,
// else with the font shrunk to fit on one line, never below kSmallestPoints
// (half its size where that is larger); what does not fit even then is
// drawn at its size and wraps (a long name anywhere), whole and readable, so
// the title never widens its window.
class ToolbarTitleLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ToolbarTitleLabel(const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  // As wide as the title on one line at the size it is drawn in; it takes
  // less, and wraps, where the room is narrower.
  QSize sizeHint() const override;
  // The smallest size a title shrinks to: half the phone's 17 points, the
  // size the toolkit's labels were made legible down to.
  static constexpr qreal kSmallestPoints = 8.5;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  qreal m_baseSize;
  QString m_title;
};

ToolbarTitleLabel* makeToolbarTitleItem(const QString& title, QWidget* parent = nullptr);

}  // namespace halvio::app
