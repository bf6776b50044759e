#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One field of a head: its name as sent, its value with the white space
// around it removed and each folded line joined with one blank.
struct HttpField {
  std::string name;
  std::string value;
};

// The field lines of one head (the lines between the start line and the
// empty line), read the way RFC 9112 asks a recipient to:
//  - a line that begins with a blank or a tab continues the field before it
//    (an obsolete fold): the fold becomes one blank;
//  - every other line is "name:" value, the name a token right up to the
//    colon: white space before the colon, an empty name, a name with other
//    bytes or a line without a colon makes the head invalid;
//  - a value holding a control byte other than a tab (CR, LF and NUL among
//    them) or DEL makes the head invalid.
// The one reader of field lines behind the HTTP client and the tunnel core's
// replies. One object per head, one thread.
class HttpFieldBlock {
 public:
  // Takes the next line, without its LF; the CR of a CRLF line end may still
  // be there (it is dropped here, and only that one). False once the head is
  // invalid; later lines are not looked at.
  bool add(std::string_view line);
  bool valid() const { return valid_; }
  // The fields read so far, in arrival order, repeated names included.
  const std::vector<HttpField>& fields() const { return fields_; }

 private:
  std::vector<HttpField> fields_;
  bool valid_ = true;
};

}  // namespace halvio
