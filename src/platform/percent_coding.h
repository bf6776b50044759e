#pragma once

#include <string>
#include <string_view>

// Percent-encoding ("%" and two hexadecimal digits per byte), the one
// implementation behind the URL coding of every subsystem. The callers differ
// only in the rules below: URLs keep '+' and copy a malformed escape, the
// streaming server's request paths read '+' as a space and refuse a malformed
// escape, the tunnel's form coding reads '+' as a space and reads a malformed
// escape as far as it has digits. No state: any thread may call these; nothing
// throws except std::bad_alloc.
namespace halvio {

// What '+' stands for: itself (URLs) or a space (form coding, where a space is
// also written as '+').
enum class PlusSign { literal, space };

// What a '%' that is not followed by two hexadecimal digits does.
enum class BadEscape {
  copied,    // the '%' is copied as it stands and the scan goes on after it
  rejected,  // the decoding fails
  // The (at most two, fewer at the end of the text) characters after the '%'
  // are read as a hexadecimal number that ends at the first non-digit (no
  // digit: 0); its value is the byte and all of them are skipped.
  readAsFarAsDigits,
};

struct PercentDecoding {
  PlusSign plus;
  BadEscape badEscape;
};

// Decodes text into out (which is replaced): "%XY" with two hexadecimal digits
// (either case) becomes the byte 16 x X + Y, '+' and malformed escapes as the
// rules say, every other byte is copied. The bytes are not validated: "%00"
// gives a zero byte. Returns false only for a malformed escape under
// BadEscape::rejected (out then holds the bytes before it). Nothing past the
// text is read.
bool percentDecode(std::string_view text, std::string& out, PercentDecoding rules);

// Encodes text: ASCII letters and digits and the bytes of keptPunctuation stay,
// a space becomes '+' under PlusSign::space, and every other byte (0x80 and up
// included) becomes '%' and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, std::string_view keptPunctuation, PlusSign plus);

}  // namespace halvio
