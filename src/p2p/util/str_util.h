#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// String helpers of the core. No state: any thread may call these.

// The strings joined in order.
std::string str_concat(std::initializer_list<std::string_view> parts);
// A copy of at most n characters of text (fewer when a zero byte comes first).
std::string str_ndup(const char* text, std::size_t n);
// True when text begins with prefix (null texts never match).
bool str_starts_with(const char* text, const char* prefix);
// True when text from offset on begins with pattern; false when offset lies
// past the end of text.
bool str_has_at(const char* text, const char* pattern, std::size_t offset);
// Room for `extra` more characters in a buffer grown in blocks of 512 bytes:
// with L the text's length, the buffer keeps its block count while
// L / 512 >= (L + extra) / 512, else it gets (L + extra) / 512 + 1 blocks.
// Reserves that much in buffer and returns the block size in bytes.
std::size_t str_reserve(std::string& buffer, std::size_t extra);
// Decimal text of a 64-bit integer.
std::string long_to_text(std::int64_t value);

// The process allocator, for the records of the core that are plain
// allocations released by their owner's free function.
void* p2p_malloc(std::size_t size);
void p2p_free(void* pointer);
// strdup; null for null.
char* p2p_strdup(const char* text);
