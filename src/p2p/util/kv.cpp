#include "p2p/util/kv.h"

#include <mutex>

#include "p2p/util/text_coding.h"

void kv_add(std::string& buffer, std::string_view key, std::string_view value) {
  if (!buffer.empty()) buffer.push_back('&');
  buffer.append(url_encode(key));
  buffer.push_back('=');
  buffer.append(url_encode(value));
}

void kv_add_int(std::string& buffer, std::string_view key, std::int32_t value) {
  kv_add(buffer, key, std::to_string(value));
}

void kv_parse(p2p_list* list, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  bool ended = false;
  while (pos < n && !ended) {
    // The key runs to "="; a line end or the end of the text first ends
    // parsing and drops this key.
    const std::size_t equals = text.find_first_of("=\r\n", pos);
    if (equals == std::string_view::npos || text[equals] != '=') break;
    const std::string_view key = text.substr(pos, equals - pos);
    // The value runs to "&"; a line end or the end of the text ends it and
    // parsing with it.
    std::size_t end = text.find_first_of("&\r\n", equals + 1);
    if (end == std::string_view::npos) {
      end = n;
      ended = true;
    } else if (text[end] != '&') {
      ended = true;
    }
    const std::string_view value = text.substr(equals + 1, end - equals - 1);
    list_append(list, new kv_pair{url_decode(key), url_decode(value)});
    pos = end + 1;
  }
}

const char* kv_get(p2p_list* list, std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) {
    const auto* pair = static_cast<const kv_pair*>(node->data);
    if (pair != nullptr && pair->key == key) return pair->value.c_str();
  }
  return nullptr;
}

std::string kv_value_text(const char* value) {
  std::string text = value != nullptr ? value : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void kv_clear(p2p_list* list) {
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) delete static_cast<kv_pair*>(node->data);
  list_clear(list);
}
