/*
 * Makes long names fit narrow places in two ways. WrappingLabel breaks them over lines, with
 * invisible break places that wrappableText puts into long runs. ElidedLabel keeps the whole text
 * in m_full and shows a cut copy on one line, cut anew when the text, size or font changes or the
 * label is shown.
 */
#include "app/kit/text_fit.h"

#include "app/kit/shown_name.h"

#include <QResizeEvent>
#include <QTextDocument>

namespace halvio::kit {
namespace {

// A run of this many characters without a place to break is broken anywhere:
// longer than the words of a sentence, shorter than a narrow window's line.
constexpr int kLongestRun = 24;
constexpr QChar kZeroWidthSpace(0x200B);

bool breaksHere(QChar c) { return c.isSpace() || c == '-' || c == '/' || c == kZeroWidthSpace; }

}  // namespace

// A run of 50 letters gets a break after the 24th and the 48th; one of exactly 24 gets none, as
// nothing follows. Text already treated comes back unchanged, since the added spaces count as
// breaks.
QString wrappableText(const QString& text) {
  QString out;
  out.reserve(text.size());
  int run = 0;
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    out.append(c);
    run = breaksHere(c) ? 0 : run + 1;
    // Never between the halves of a surrogate pair.
    if (run >= kLongestRun && !c.isHighSurrogate() && i + 1 < text.size() && !breaksHere(text.at(i + 1))) {
      out.append(kZeroWidthSpace);
      run = 0;
    }
  }
  return out;
}

// Removes every zero-width space, including those the text had before wrappableText.
QString withoutBreaks(QString text) { return text.remove(kZeroWidthSpace); }

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // a name: never read as markup
  setWordWrap(true);
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : WrappingLabel(parent) { setText(text); }

// text() therefore returns the added breaks too; withoutBreaks takes them out.
void WrappingLabel::setText(const QString& text) { QLabel::setText(wrappableText(text)); }

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // a name: never read as markup
  setWordWrap(false);
}

void ElidedLabel::setFullText(const QString& text) {
  m_full = text;
  fit();
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  // Measured on the whole text, not the shown one: a label once cut would otherwise never ask for
  // its room back.
  return QSize(fontMetrics().horizontalAdvance(m_full) + m.left() + m.right() + 2 * margin(),
               QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int few = fontMetrics().horizontalAdvance(m_full.left(3) + QString::fromUtf8("\u2026") + m_full.right(3));
  // For a short text the sample is wider than the text itself ("ab" would give "ab…ab"), so the
  // smaller width counts.
  return QSize(std::min(sizeHint().width(), few + m.left() + m.right() + 2 * margin()),
               QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void ElidedLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  fit();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    fit();
    updateGeometry();
  }
}

void ElidedLabel::fit() {
  // A hidden label holds the whole text, as its width may not be settled yet; showEvent then cuts
  // it.
  const QString shown =
      isVisible() ? fittedText(fontMetrics(), m_full, Qt::ElideMiddle, contentsRect().width() - 2 * margin()) : m_full;
  if (shown != text()) QLabel::setText(shown);
  setToolTip(shown == m_full ? QString() : plainToolTip(m_full));
}

}  // namespace halvio::kit
