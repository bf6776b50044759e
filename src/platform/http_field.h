#pragma once

#include <string>
#include <string_view>

// The bytes of an HTTP head's field lines as RFC 9110 and RFC 9112 write
// them: "name:" OWS value OWS, where OWS is any run of blanks and horizontal
// tabs, the name is a token and the value may hold blanks and tabs inside.
// The one definition behind every reader of HTTP heads (the streaming
// server's requests, the HTTP client's and the tunnel core's replies). No
// state: any thread may call these.
namespace halvio {

// A blank or a horizontal tab: the white space allowed around a field value.
constexpr bool isHttpWhitespace(char c) noexcept { return c == ' ' || c == '\t'; }

// A byte of a token (a field name, a method): visible ASCII other than the
// delimiters "(),/:;<=>?@[\]{} and the double quote.
bool isHttpTokenByte(unsigned char c) noexcept;

// A byte that may stand inside a field value: visible ASCII, a byte of 128
// to 255, a blank or a tab. Every other control byte (CR, LF and NUL
// among them) and DEL may not.
constexpr bool isFieldValueByte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// text without the blanks and tabs at either end.
std::string_view trimHttpWhitespace(std::string_view text) noexcept;

// Splits a field line (without its line end) at its first ':' into the name
// (the bytes before it, unchanged) and the value (the bytes after it, blanks
// and tabs at either end removed; tabs and blanks inside kept). False when
// the line has no ':'; a reader decides itself what it does with a name
// that is not a token.
bool splitFieldLine(std::string_view line, std::string& name, std::string& value);

}  // namespace halvio
