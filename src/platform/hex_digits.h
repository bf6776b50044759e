#pragma once

namespace halvio {

// The value of a hexadecimal digit: '0'-'9' give 0-9, 'A'-'F' and 'a'-'f'
// give 10-15; any other byte gives -1. The one digit table of every decoder
// of percent escapes, hexadecimal keys and chunk sizes.
constexpr int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace halvio
