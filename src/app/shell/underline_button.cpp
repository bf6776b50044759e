/*
 * Draws a title in the palette's link colour, or its highlight colour while held down, over a line
 * in the same colour. Each paint works the line out afresh from the current size, font, alignment
 * and title, so there is no cached geometry to keep in step. The setters store their values and
 * ask for a repaint.
 */
#include "app/shell/underline_button.h"

#include <QPainter>
#include <climits>
#include <cmath>

namespace halvio::app {

QMUnderlineButton::QMUnderlineButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  // Pressing and releasing redraw the line in the title's new colour.
  connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

void QMUnderlineButton::setUnderlinePosition(double position) {
  m_underlinePosition = position;
  update();
}

void QMUnderlineButton::setContentAlignment(HorizontalAlignment h, VerticalAlignment v) {
  m_h = h;
  m_v = v;
  update();
}

QColor QMUnderlineButton::titleColor() const {
  return isDown() ? palette().color(QPalette::Highlight) : palette().color(QPalette::Link);
}

QSize QMUnderlineButton::sizeHint() const {
  const QFontMetrics fm(font());
  return QSize(fm.horizontalAdvance(text()) + 8, fm.height() + 8);
}

QLineF QMUnderlineButton::underline() const {
  const double w = width(), h = height();
  const QFontMetricsF fm(font());
  // The rectangle is practically endless in height, so the button's width alone decides where the
  // title wraps.
  const double tw =
      fm.boundingRect(QRectF(0, 0, w, INT_MAX), Qt::TextWordWrap, text()).width();
  double x = m_h == HCenter ? (w - tw) / 2 : m_h == HRight ? w - tw : 0;
  // A word too long to wrap can be wider than the button; the line then starts at 0 and spans its
  // width.
  if (x < 0) x = 0;
  const double length = std::min(tw, w);
  const double line = fm.lineSpacing();
  // Centred, a height of 30 with line spacing 17 gives (30 + 17) / 2 = 23.5, rounded to 24 below.
  double y = m_v == VCenter ? (h + line) / 2 : line;
  if (m_v == VBottom) y = h - 1;
  y = std::round(static_cast<float>(y));
  return QLineF(x, y, x + length, y);
}

void QMUnderlineButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int flags = Qt::TextWordWrap;
  flags |= m_h == HRight ? Qt::AlignRight : m_h == HCenter ? Qt::AlignHCenter : Qt::AlignLeft;
  flags |= m_v == VTop ? Qt::AlignTop : m_v == VBottom ? Qt::AlignBottom : Qt::AlignVCenter;
  p.setPen(titleColor());
  p.drawText(rect(), flags, text());
  p.setPen(QPen(titleColor(), 1.0));
  p.drawLine(underline());
}

}  // namespace halvio::app
