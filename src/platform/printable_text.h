#pragma once

#include <string>
#include <string_view>

namespace halvio {

// text as it may be written to a terminal, a log line or a line of a window,
// through the one table of what is never shown raw: every control byte (C0,
// DEL, the C1 controls written as UTF-8), the line and paragraph separators
// U+2028 and U+2029 (which a text layout breaks a line at), the characters
// that show as nothing or turn the text around them (Unicode's format
// characters: the bidirectional controls U+202A-U+202E and U+2066-U+2069,
// U+200E/U+200F, the zero-width U+200B-U+200D, U+2060, U+FEFF, the soft
// hyphen, the tags; and a few other invisibles such as the Hangul fillers),
// a space character other than the blank (U+00A0, U+2000-U+200A, U+3000 ...)
// at either end of the text or beside another space character or a blank,
// and every byte that is not part of well-formed UTF-8 (a lone UTF-16
// surrogate of a device's name among them) becomes '%' and two upper-case
// hexadecimal digits per byte, as a URL writes it ("a%0Ab.txt", "%1B[31m",
// "%E2%80%A8", "photo%E2%80%AEgpj.exe", "nb%C2%A0"), so that a name from a
// device or the cloud can neither split a line, forge one, drive the
// terminal, hide a character nor pass for another name. Everything else
// (letters of any script, '%' itself) is copied. Any thread.
std::string printableText(std::string_view text);

// The same, and '%' itself written as "%25": one to one, so that a name that
// holds "%0D" prints otherwise than one that holds a carriage return, and the
// bytes can be had back by decoding every %XX. What halvio-core prints. Any
// thread.
std::string printableName(std::string_view text);

// A local path as a shell takes it back, for a user to paste or open: the
// path itself, unless it holds a byte that printableText would escape (a
// control byte, U+2028/U+2029, an invisible character, a byte that is not
// UTF-8 ...) or begins with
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
