#pragma once

#include <string>

namespace halvio {

// Escapes the five XML special characters so a value can stand in element text
// or in a double- or single-quoted attribute of a document we send.
std::string xmlEscape(const std::string& text);

}  // namespace halvio
