#pragma once

#include <cstddef>
#include <string_view>

namespace halvio {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace halvio
