#include "app/shell/toolbar_title.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "app/kit/text_fit.h"

namespace halvio::app {

ToolbarTitleLabel::ToolbarTitleLabel(const QString& title, QWidget* parent) : QLabel(parent) {
  m_baseSize = font().pointSizeF() > 0 ? font().pointSizeF() : 10;
  setAlignment(Qt::AlignCenter);
  setTextFormat(Qt::PlainText);  // it may name a file: never read as markup
  setWordWrap(true);
  setStyleSheet("color: rgba(0, 122, 255, 255); background: transparent;");
  resize(300, 20);
  setTitle(title);
}

void ToolbarTitleLabel::setTitle(const QString& title) {
  m_title = title;
  setText(kit::wrappableText(title));
  fit();
}

namespace {

// The width the title takes on one line in font: rounded up, with the
// pixel the text layout adds at its end, so that a title given exactly that
// never wraps ("Choose a / share").
int oneLineWidth(const QFont& font, const QString& text) {
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 2;
}

}  // namespace

QSize ToolbarTitleLabel::sizeHint() const {
  // At its own size, whatever size it is drawn in now: the room it asks
  // for never shrinks with the font it was last given.
  QFont base = font();
  base.setPointSizeF(m_baseSize);
  const QMargins m = contentsMargins();
  const int width = oneLineWidth(base, m_title) + m.left() + m.right() + 2 * margin();
  return QSize(width, heightForWidth(width));
}

void ToolbarTitleLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void ToolbarTitleLabel::fit() {
  QFont f = font();
  f.setPointSizeF(m_baseSize);
  const int room = contentsRect().width() - 2 * margin();
  const int needed = oneLineWidth(f, m_title);
  if (needed > room && needed > 0 && room > 0) {
    const qreal smallest = std::max(m_baseSize * 0.5, std::min(m_baseSize, kSmallestPoints));
    // Shrunk only where that puts it on one line; else it wraps at its size.
    // Text does not scale exactly with the size: a step smaller while needed.
    QFont shrunk = f;
    for (qreal size = m_baseSize * room / needed; size >= smallest - 0.01; size -= 0.25) {
      shrunk.setPointSizeF(size);
      if (oneLineWidth(shrunk, m_title) > room) continue;
      f = shrunk;
      break;
    }
  }
  if (f != font()) setFont(f);
}

ToolbarTitleLabel* makeToolbarTitleItem(const QString& title, QWidget* parent) {
  return new ToolbarTitleLabel(title, parent);
}

}  // namespace halvio::app
