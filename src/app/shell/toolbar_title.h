#pragma once

#include <QLabel>

namespace halvio::app {

// The centred title the devices and shares screens put in their toolbars:
// 300 by 20, blue text (0, 0.48, 1), the font shrunk to fit down to half its
// size.
class ToolbarTitleLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ToolbarTitleLabel(const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  qreal m_baseSize;
};

ToolbarTitleLabel* makeToolbarTitleItem(const QString& title, QWidget* parent = nullptr);

}  // namespace halvio::app
