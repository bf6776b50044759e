#include "backup/photo_names.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/utf8_sequence.h"

namespace halvio::backup {
namespace {

// The longest start of text of at most limit bytes that does not end inside
// a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The name for n within limit bytes: its base is shortened first, then (when
// the number and the extension alone do not fit) the end of the rest.
std::string numberedWithin(const std::string& name, unsigned n, std::size_t limit) {
  const std::size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  const std::size_t tail = number.size() + extension.size();
  if (base.size() + tail <= limit) return base + number + extension;
  if (tail <= limit) return utf8Prefix(base, limit - tail) + number + extension;
  return utf8Prefix(number + extension, limit);
}


std::string temporarySuffix(unsigned k) { return k == 0 ? ".tmp" : "(" + std::to_string(k) + ").tmp"; }

std::string asideSuffix(unsigned k) { return k == 0 ? ".aside" : ".aside(" + std::to_string(k) + ")"; }

std::string replacingSuffix(unsigned k) { return k == 0 ? ".replacing" : ".replacing(" + std::to_string(k) + ")"; }

// The decimal number text[from, to) as written by std::to_string (digits
// only, no leading zero), when it is one of at least 1.
std::optional<unsigned> positiveNumber(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to || to - from > 9 || text[from] == '0') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Whether text is exactly make(k) for k = 0 or the k its last "<word>(k)"
// gives.
template <typename Make>
bool isNumberedForm(const std::string& text, const std::string& word, const Make& make) {
  if (text == make(0)) return true;
  const std::size_t open = text.rfind(word + "(");
  if (open == std::string::npos || text.empty() || text.back() != ')') return false;
  const auto k = positiveNumber(text, open + word.size() + 1, text.size() - 1);
  return k && text == make(*k);
}

}  // namespace

std::string deviceName(const std::string& photoName) {
  const std::size_t slash = photoName.rfind('/');
  const std::string last = slash == std::string::npos ? photoName : photoName.substr(slash + 1);
  std::string name;
  name.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char byte = static_cast<unsigned char>(last[i]);
    const std::size_t length = utf8SequenceLength(last, i);
    if (length == 0 || byte < 0x20 || byte == 0x7F || (length == 1 && std::strchr("\\:*?\"<>|", last[i]))) {
      name += '_';
      ++i;
      continue;
    }
    name.append(last, i, length);
    i += length;
  }
  for (std::size_t end = name.size(); end > 0 && (name[end - 1] == '.' || name[end - 1] == ' '); --end)
    name[end - 1] = '_';
  if (name.empty()) name = "_";
  return name;
}

std::string numberedName(const std::string& name, unsigned n) { return numberedWithin(name, n, kMaxNameBytes); }

std::string temporaryName(const std::string& photoName, unsigned n, unsigned k) {
  const std::string suffix = temporarySuffix(k);
  return "." + numberedWithin(photoName, n, kMaxNameBytes - 1 - suffix.size()) + suffix;
}

bool isTemporaryName(const std::string& name) {
  static const std::string suffix = ".tmp";
  return name.size() >= 1 + suffix.size() && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isTemporaryNameOf(const std::string& name, const std::string& photoName) {
  // temporaryName never gives more: a longer name is not worth reading.
  if (name.size() > kMaxNameBytes || !isTemporaryName(name)) return false;
  // The text between the dot and ".tmp": the final name, perhaps followed by
  // "(k)". Each way of reading it gives one candidate k, and within it each
  // " (" a candidate n; the name is the photo's when it is exactly what
  // temporaryName makes of them.
  const std::string middle = name.substr(1, name.size() - 5);
  std::vector<std::pair<unsigned, std::size_t>> readings{{0u, middle.size()}};  // k, end of the final name
  const std::size_t open = middle.rfind('(');
  if (!middle.empty() && middle.back() == ')' && open != std::string::npos) {
    if (const auto k = positiveNumber(middle, open + 1, middle.size() - 1)) readings.emplace_back(*k, open);
  }
  for (const auto& [k, end] : readings) {
    if (name == temporaryName(photoName, 0, k)) return true;
    for (std::size_t at = middle.find(" ("); at < end; at = middle.find(" (", at + 1)) {
      const std::size_t close = middle.find(')', at + 2);
      if (close >= end) break;
      const auto n = positiveNumber(middle, at + 2, close);
      if (n && name == temporaryName(photoName, *n, k)) return true;
    }
  }
  return false;
}

std::string asideName(const std::string& name, unsigned k) {
  const std::string suffix = asideSuffix(k);
  return "." + numberedWithin(name, 0, kMaxNameBytes - 1 - suffix.size()) + suffix;
}

bool isAsideNameOf(const std::string& aside, const std::string& name) {
  return isNumberedForm(aside, ".aside", [&](unsigned k) { return asideName(name, k); });
}

std::string replacingName(const std::string& name, unsigned k) {
  const std::string suffix = replacingSuffix(k);
  return numberedWithin(name, 0, kMaxNameBytes - suffix.size()) + suffix;
}

bool isReplacingNameOf(const std::string& candidate, const std::string& name) {
  return isNumberedForm(candidate, ".replacing", [&](unsigned k) { return replacingName(name, k); });
}

}  // namespace halvio::backup
