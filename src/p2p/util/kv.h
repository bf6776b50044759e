#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/util/list.h"

// Key/value messages: pairs of a key, "=" and a value, joined by "&", each
// key and value form-URL-encoded; one message per line where lines are used.
// A parsed message is a locked list (list.h) whose data are kv_pair records in
// message order; kv_clear frees them.

struct kv_pair {
  std::string key;
  std::string value;
};

// Appends "&" when buffer is not empty, then the encoded key, "=" and the
// encoded value.
void kv_add(std::string& buffer, std::string_view key, std::string_view value);
// kv_add with the integer in decimal.
void kv_add_int(std::string& buffer, std::string_view key, std::int32_t value);
// Appends the pairs of text to list (new kv_pair records, decoded). Parsing
// stops at the first carriage return or line feed; a last part without "="
// is dropped; an empty value is kept as an empty text.
void kv_parse(p2p_list* list, std::string_view text);
// The value of the first pair whose key equals key byte for byte, or null.
// The list keeps ownership: the text lives until kv_clear.
const char* kv_get(p2p_list* list, std::string_view key);
// A value as text without the carriage returns and line feeds that end it
// (a value read from a line keeps its line end); empty for null.
std::string kv_value_text(const char* value);
// Frees every pair and every node; the list itself remains for list_free.
void kv_clear(p2p_list* list);
