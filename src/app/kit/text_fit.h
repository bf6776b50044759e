#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QString>

namespace halvio::kit {

// The text as it fits into width pixels: whole when its advance fits, else
// elided. QFontMetrics::elidedText alone measures differently from the
// advance and cut short words that fit exactly ("On" became "…").
inline QString fittedText(const QFontMetrics& fm, const QString& text, Qt::TextElideMode mode, int width) {
  return fm.horizontalAdvance(text) <= width ? text : fm.elidedText(text, mode, width);
}

// The text with a place to break after each character of a run that has
// none for longer than a line holds (a long name without blanks), so that a
// label that wraps takes any width and never widens its window. The places
// are zero-width spaces: the shown names never hold one of their own.
QString wrappableText(const QString& text);

// The text a wrappable one was made from.
QString withoutBreaks(QString text);

// A label of as many lines as its text takes, for a text that may carry a
// name (a device's, a user's, a file's, a folder's): plain text, wrapped at
// its blanks and inside any run too long for a line (wrappableText), so that
// no name widens its window. Every label of the screens that shows such a
// text is one of these. text() is what is drawn (with its places to break);
// wholeText() the text given.
class WrappingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrappingLabel(QWidget* parent = nullptr);
  WrappingLabel(const QString& text, QWidget* parent);
  // Hides QLabel::setText: call it on a WrappingLabel, never through a QLabel.
  void setText(const QString& text);
  QString wholeText() const { return withoutBreaks(text()); }
};

// A label of one line for a name: whole where it fits, else elided in its
// middle with the whole text in its tool tip. It asks for the whole text's
// width but takes any width down to a few characters, so no name widens its
// window. text() is what is drawn (the whole text until it is first
// shown, at the size its layout gives it); fullText() the text given.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  QString fullText() const { return m_full; }
  bool isElided() const { return text() != m_full; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void fit();
  QString m_full;
};

}  // namespace halvio::kit
