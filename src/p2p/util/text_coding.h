#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text coding of the core's messages. No state: any thread may call these.

// Form URL coding: letters, digits, "*", "-", "." and "_" stay; a space
// becomes "+"; every other byte becomes "%" and two upper-case hexadecimal
// digits.
std::string url_encode(std::string_view text);
// The reverse: "+" becomes a space; "%" and the two characters after it
// become one byte, the value of the hexadecimal digits they begin with (either
// case; "%4g" gives 0x04, a "%" without digits gives 0). Near the end of the
// text only the characters that are there are taken: nothing is read past it.
std::string url_decode(std::string_view text);

// Base64 of RFC 4648 ("+" and "/", padded with "=").
std::string base64_encode(std::string_view bytes);

// 2 x length lower-case hexadecimal digits.
std::string hex_encode(const void* bytes, std::size_t length);
// One byte per pair of digits, high digit first; "0"-"9", "a"-"f" and "A"-"F"
// are recognised, any other character counts as 0; a last unpaired character
// is ignored. The bytes are returned in a string.
std::string hex_decode(std::string_view text);
