#pragma once

#include <string>
#include <string_view>

namespace halvio {

// text as it may be written to a terminal, a log line or a line of a window:
// every control byte (C0, DEL, the C1 controls written as UTF-8), the line
// and paragraph separators U+2028 and U+2029 (which a text layout breaks a
// line at) and every byte that is not part of well-formed UTF-8 becomes '%'
// and two upper-case hexadecimal digits per byte, as a URL writes it
// ("a%0Ab.txt", "%1B[31m", "%E2%80%A8"), so that a name from a device or the
// cloud can neither split a line, forge one, nor drive the terminal.
// Everything else (letters of any script, '%' itself) is copied. Any thread.
std::string printableText(std::string_view text);

// The same, and '%' itself written as "%25": one to one, so that a name that
// holds "%0D" prints otherwise than one that holds a carriage return, and the
// bytes can be had back by decoding every %XX. What halvio-core prints. Any
// thread.
std::string printableName(std::string_view text);

}  // namespace halvio
