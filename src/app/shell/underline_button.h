#pragma once

#include <QAbstractButton>
#include <QLineF>

namespace halvio::app {

// A link-like button: its title with a line under it, drawn in the title's
// current colour (which follows the pressed state).
class QMUnderlineButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum HorizontalAlignment { HCenter = 0, HLeft = 1, HRight = 2, HFill = 3 };
  enum VerticalAlignment { VCenter = 0, VTop = 1, VBottom = 2, VFill = 3 };

  explicit QMUnderlineButton(const QString& title = QString(), QWidget* parent = nullptr);

  // Stored, and redraws the button; the line does not depend on it.
  double underlinePosition() const { return m_underlinePosition; }
  void setUnderlinePosition(double position);
  void setContentAlignment(HorizontalAlignment h, VerticalAlignment v);

  // The line drawn under the title for the current size, font and title.
  QLineF underline() const;
  QColor titleColor() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double m_underlinePosition = -2.0;
  HorizontalAlignment m_h = HCenter;
  VerticalAlignment m_v = VCenter;
};

}  // namespace halvio::app
