/*
 * Builds an escaped copy in one pass; inserted entities are not scanned again, but "&amp;" in the
 * input becomes "&amp;amp;".
 */
#include "platform/xml_escape.h"

namespace halvio {

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace halvio
