#pragma once

#include <string>
#include <string_view>

namespace halvio {

// Base64 of RFC 4648: the alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/", six bits
// at a time from the first byte's high bit, the last group filled with zero
// bits and padded with "=" to four characters; no line breaks. No state: any
// thread may call it.
std::string encodeBase64(std::string_view bytes);

}  // namespace halvio
