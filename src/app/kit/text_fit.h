#pragma once

#include <QFontMetrics>
#include <QString>

namespace halvio::kit {

// The text as it fits into width pixels: whole when its advance fits, else
// elided. QFontMetrics::elidedText alone measures differently from the
// advance and cut short words that fit exactly ("On" became "…").
inline QString fittedText(const QFontMetrics& fm, const QString& text, Qt::TextElideMode mode, int width) {
  return fm.horizontalAdvance(text) <= width ? text : fm.elidedText(text, mode, width);
}

}  // namespace halvio::kit
