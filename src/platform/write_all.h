#pragma once

#include <string_view>

namespace halvio {

// Writes all of text to fd, again after a signal or a short write; false
// with errno set when the descriptor takes no more.
bool writeAll(int fd, std::string_view text);

}  // namespace halvio
