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

// A local path as a shell takes it back, for a user to paste or open: the
// path itself, unless it holds a byte that printableText would escape (a
// control byte, U+2028/U+2029, a byte that is not UTF-8) or begins with
// "$'": then the whole path in bash's $'...' quoting, as `ls` writes such
// names ("$'a\nb'", "$'red\033[31m.txt'": \n, \t, \r, and \NNN in octal for
// the other bytes escaped; a backslash and a quote each preceded by a
// backslash). Never '%' escapes: "/tmp/50%" stays "/tmp/50%". Any thread.
std::string printablePath(std::string_view path);

// An address (a URL, already percent-encoded) as a player or a browser
// takes it: itself, with every byte a URL cannot hold raw (controls, blank,
// DEL, bytes above 0x7F) written %XX, which is the same address; '%' as it
// is. Any thread.
std::string printableAddress(std::string_view url);

}  // namespace halvio
