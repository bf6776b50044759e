#pragma once

#include <QLabel>

namespace halvio::app {

// The centred title the devices and shares screens put in their toolbars:
// 300 by 20, blue text (0, 0.48, 1), the font shrunk to fit down to half its
// size; what does not fit even then wraps (a long name anywhere), so the
// title never widens its window.
class ToolbarTitleLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ToolbarTitleLabel(const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  // As wide as the title on one line at the size it is drawn in; it takes
  // less, and wraps, where the room is narrower.
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  qreal m_baseSize;
  QString m_title;
};

ToolbarTitleLabel* makeToolbarTitleItem(const QString& title, QWidget* parent = nullptr);

}  // namespace halvio::app
