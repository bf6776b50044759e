// Fuzz target: key/value message parsing and form URL decoding of the tunnel
// core (messages from the control server, event server and peers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/text_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  p2p_list* list = list_new();
  kv_parse(list, text);
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) {
    const auto* pair = static_cast<const kv_pair*>(node->data);
    // Every parsed key is found again (the first pair with it).
    if (kv_get(list, pair->key) == nullptr) std::abort();
  }
  kv_clear(list);
  list_free(list);
  // Encoding then decoding gives the bytes back, whatever they are.
  if (url_decode(url_encode(text)) != text) std::abort();
  (void)url_decode(text);
  (void)hex_decode(text);
  return 0;
}
