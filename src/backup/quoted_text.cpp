/*
 * Cuts outside text at a character boundary first and makes it printable afterwards, so the limit
 * counts raw bytes.
 */
#include "backup/quoted_text.h"

#include <algorithm>

#include "platform/printable_text.h"
#include "platform/utf8_sequence.h"

namespace halvio::backup {

std::string quotedForLog(std::string_view text, std::size_t limit, std::size_t whole) {
  whole = std::max(whole, text.size());
  if (whole <= limit) return printableText(text);
  std::size_t cut = 0;
  while (cut < limit) {
    const std::size_t length = utf8SequenceLength(text, cut);
    const std::size_t step = length == 0 ? 1 : length;
    // With limit 4, three ASCII bytes followed by a two-byte character stop at 3.
    if (cut + step > limit) break;
    cut += step;
  }
  return printableText(text.substr(0, cut)) + "... (" + std::to_string(whole - cut) + " more bytes)";
}

}  // namespace halvio::backup
