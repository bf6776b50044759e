#include "app/kit/shown_name.h"

#include <QTextDocument>

#include "app/kit/text_fit.h"
#include "platform/printable_text.h"
#include "platform/utf8_sequence.h"

namespace halvio::kit {
namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

QString shownName(const std::string& name) {
  // A '%' is written as "%25" where the two characters after it would make
  // it read as an escape; printableText then escapes the controls (it
  // leaves every '%' as it is, and the "%25" added here holds none of what
  // it escapes).
  std::string unambiguous;
  unambiguous.reserve(name.size());
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '%' && at + 2 < name.size() && hexDigit(name[at + 1]) && hexDigit(name[at + 2]))
      unambiguous += "%25";
    else
      unambiguous += name[at];
  }
  return QString::fromStdString(halvio::printableText(unambiguous));
}

QString shownName(const QString& name) { return name.isNull() ? name : shownName(nameBytes(name)); }

QString nameText(const std::string& name) {
  // By hand rather than QString::fromUtf8, which also drops a byte order
  // mark that begins the text.
  if (name.empty()) return QString::fromStdString(name);
  QString text;
  text.reserve(static_cast<int>(name.size()));
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[at + i]); };
    const std::size_t length = halvio::utf8SequenceLength(name, at);
    if (length == 0) {
      text += QChar(static_cast<char16_t>(0xDC00 + byte(0)));
      ++at;
      continue;
    }
    const char32_t cp = halvio::utf8CodePoint(name, at, length);
    if (QChar::requiresSurrogates(cp)) {
      text += QChar(QChar::highSurrogate(cp));
      text += QChar(QChar::lowSurrogate(cp));
    } else {
      text += QChar(static_cast<char16_t>(cp));
    }
    at += length;
  }
  return text;
}

std::string nameBytes(const QString& text) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(text.size()));
  int kept = 0;
  for (int at = 0; at < text.size(); ++at) {
    const char16_t unit = text.at(at).unicode();
    const bool standsForAByte =
        unit >= 0xDC80 && unit <= 0xDCFF && !(at > 0 && QChar::isHighSurrogate(text.at(at - 1).unicode()));
    if (!standsForAByte) continue;
    bytes += text.mid(kept, at - kept).toStdString();
    bytes += static_cast<char>(unit - 0xDC00);
    kept = at + 1;
  }
  if (kept == 0) return text.toStdString();
  bytes += text.mid(kept).toStdString();
  return bytes;
}

QString plainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Converted, it wraps as the toolkit wraps a plain tip too wide for its
  // screen, a long name without blanks too.
  return Qt::convertFromPlainText(wrappableText(text), Qt::WhiteSpaceNormal);
}

}  // namespace halvio::kit
