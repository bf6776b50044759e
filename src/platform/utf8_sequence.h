#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvio {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// The code point of the sequence of length bytes (1 to 4) at text[i], whose
// form the caller checked (utf8SequenceLength).
char32_t utf8CodePoint(std::string_view text, std::size_t i, std::size_t length);

// Appends the UTF-8 bytes of code point cp (at most U+10FFFF; a surrogate
// as its three bytes).
void appendUtf8(char32_t cp, std::string& out);

}  // namespace halvio
