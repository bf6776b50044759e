#include "app/core/listing_entry.h"

#include "platform/byte_size.h"
#include "platform/printable_text.h"

namespace {

// A name or a title as printableName writes it, and each blank that could
// make or touch the two blanks between parts as %20 (a blank beside another
// one, or at either end); with quoted, '"' as %22 too.
std::string entryPart(const std::string& text, bool quoted) {
  const std::string printed = halvio::printableName(text);
  std::string out;
  out.reserve(printed.size());
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const char c = printed[i];
    const bool edge = i == 0 || i + 1 == printed.size();
    const bool besideBlank = (i > 0 && printed[i - 1] == ' ') || (i + 1 < printed.size() && printed[i + 1] == ' ');
    if (c == ' ' && (edge || besideBlank)) {
      out += "%20";
    } else if (c == '"' && quoted) {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string byteCountText(std::int64_t bytes) {
  const std::uint64_t count = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
  if (count < 1000) return halvio::formatByteSize(count);
  return std::to_string(count) + " bytes (" + halvio::formatByteSize(count) + ")";
}

std::string listingEntry(const std::string& name, bool folder, std::int64_t size, const std::string* title) {
  std::string entry = entryPart(name, false) + (folder ? "/" : "  " + byteCountText(size));
  if (title) entry += "  media: \"" + entryPart(*title, true) + "\"";
  return entry;
}
