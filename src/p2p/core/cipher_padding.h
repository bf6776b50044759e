#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Zero padding to whole blocks, shared by the two ciphers whose output is the
// input rounded up to their block (cipher 2: 16 bytes, cipher 1: 8 bytes).

// n rounded up to a multiple of block; 0 when that does not fit 32 bits.
inline std::uint32_t p2p_padded_length(std::uint32_t n, std::uint32_t block) {
  return n > UINT32_MAX - (block - 1) ? 0 : (n + block - 1) / block * block;
}

// Puts the n input bytes at the front of out and zero bytes after them up to
// padded. in and out may be the same buffer.
inline void p2p_pad_copy(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t padded) {
  if (in != out) std::memmove(out, in, n);
  std::fill(out + n, out + padded, std::uint8_t{0});
}
