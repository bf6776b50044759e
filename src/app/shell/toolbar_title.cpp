#include "app/shell/toolbar_title.h"

#include <QFontMetricsF>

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

QSize ToolbarTitleLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const int width = fontMetrics().horizontalAdvance(m_title) + m.left() + m.right() + 2 * margin();
  return QSize(width, heightForWidth(width));
}

void ToolbarTitleLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void ToolbarTitleLabel::fit() {
  QFont f = font();
  f.setPointSizeF(m_baseSize);
  const qreal needed = QFontMetricsF(f).horizontalAdvance(m_title);
  if (needed > width() && needed > 0) f.setPointSizeF(std::max(m_baseSize * 0.5, m_baseSize * width() / needed));
  setFont(f);
}

ToolbarTitleLabel* makeToolbarTitleItem(const QString& title, QWidget* parent) {
  return new ToolbarTitleLabel(title, parent);
}

}  // namespace halvio::app
