#pragma once

#include <string>
#include <string_view>

namespace halvio {

// text as it may be written to a terminal or a log line: every control byte
// (C0, DEL, the C1 controls written as UTF-8) and every byte that is not part
// of well-formed UTF-8 becomes '%' and two upper-case hexadecimal digits, as a
// URL writes it ("a%0Ab.txt", "%1B[31m"), so that a name from a device or
// the cloud can neither split a line, forge one, nor drive the terminal.
// Everything else (letters of any script, '%' itself) is copied. Any thread.
std::string printableText(std::string_view text);

}  // namespace halvio
