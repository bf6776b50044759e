/*
 * Joins, copies and compares texts, sizes growing buffers and wraps the C allocator. Null texts
 * give an empty copy or no match instead of being read.
 */
#include "p2p/util/str_util.h"

#include <cstdlib>
#include <cstring>

std::string str_concat(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  std::string out;
  out.reserve(total);
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string str_ndup(const char* text, std::size_t n) {
  if (text == nullptr) return {};
  return std::string(text, ::strnlen(text, n));
}

bool str_starts_with(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool str_has_at(const char* text, const char* pattern, std::size_t offset) {
  if (text == nullptr || pattern == nullptr) return false;
  // The bounded scan keeps text + offset inside the text. An offset equal to the length passes and
  // matches only an empty pattern.
  if (::strnlen(text, offset) < offset) return false;
  return str_starts_with(text + offset, pattern);
}

std::size_t str_reserve(std::string& buffer, std::size_t extra) {
  constexpr std::size_t kBlock = 512;
  const std::size_t length = buffer.size();
  // With 500 characters and 20 more, 520 / 512 + 1 gives 2 blocks, so 1024 bytes; with 11 more it
  // stays at 512.
  const std::size_t blocks = (length + extra) / kBlock + 1;
  const std::size_t kept = length / kBlock + 1;
  const std::size_t size = (blocks > kept ? blocks : kept) * kBlock;
  buffer.reserve(size);
  return size;
}

std::string long_to_text(std::int64_t value) { return std::to_string(value); }

void* p2p_malloc(std::size_t size) { return std::malloc(size); }
void p2p_free(void* pointer) { std::free(pointer); }
// strdup allocates with malloc, so p2p_free releases the copy.
char* p2p_strdup(const char* text) { return text ? ::strdup(text) : nullptr; }
