/*
 * Finds engine descriptors by id in two locked lists and uses their function pointers to make
 * instances. Opening stores the descriptor in the new instance, and closing goes back through it
 * to the matching free function. Instances must therefore be closed before cleanup deletes the
 * descriptors.
 */
#include "p2p/core/engine_registry.h"

#include <mutex>

#include "p2p/core/engines.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The lock is released on return, so the pointer found stays valid only because descriptors live
// until cleanup.
template <class Desc>
Desc* findById(p2p_list* list, std::int32_t id) {
  if (list == nullptr) return nullptr;
  Lock guard(list->lock);
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) {
    auto* desc = static_cast<Desc*>(node->data);
    if (desc->id == id) return desc;
  }
  return nullptr;
}

}  // namespace

int engine_registry_init(engine_registry* registry) {
  registry->encoders = list_new();
  registry->ciphers = list_new();
  list_append(registry->encoders, sha1_hex_encoder_new(1));
  list_append(registry->ciphers, aes_cfb_cipher_new(1));
  list_append(registry->ciphers, des_ede3_cfb_cipher_new(2));
  list_append(registry->ciphers, aes_running_cfb_cipher_new(3));
  list_append(registry->ciphers, des_ede3_block_cipher_new(4));
  return 0;
}

void engine_registry_cleanup(engine_registry* registry) {
  if (registry->encoders != nullptr) {
    // The guard's scope ends before list_free below, because the mutex it holds is a member of the
    // list.
    Lock guard(registry->encoders->lock);
    for (p2p_list_node* node = registry->encoders->head; node != nullptr; node = node->next)
      delete static_cast<p2p_encoder_desc*>(node->data);
  }
  if (registry->ciphers != nullptr) {
    Lock guard(registry->ciphers->lock);
    for (p2p_list_node* node = registry->ciphers->head; node != nullptr; node = node->next) {
      auto* desc = static_cast<p2p_cipher_desc*>(node->data);
      // Engine data goes first, since its pointer is in the descriptor; ciphers 3 and 4 have none.
      if (desc->free_data != nullptr) desc->free_data(desc->data);
      delete desc;
    }
  }
  list_free(registry->encoders);
  list_free(registry->ciphers);
  // With null lists, a later lookup finds nothing instead of reading freed memory.
  registry->encoders = registry->ciphers = nullptr;
}

p2p_encoder* enc_engine_open(engine_registry* registry, std::int32_t id, void* argument) {
  const p2p_encoder_desc* desc = findById<p2p_encoder_desc>(registry->encoders, id);
  if (desc == nullptr) return nullptr;
  p2p_encoder* instance = desc->new_instance(argument);
  if (instance != nullptr) instance->descriptor = desc;
  return instance;
}

void enc_engine_close(engine_registry*, p2p_encoder* instance) {
  if (instance != nullptr) instance->descriptor->free_instance(instance);
}

p2p_cipher* cipher_engine_open(engine_registry* registry, std::int32_t id, const std::uint8_t* key,
                               std::size_t key_length) {
  const p2p_cipher_desc* desc = findById<p2p_cipher_desc>(registry->ciphers, id);
  // The null test must precede the call through desc. A longer key is accepted, a shorter one is
  // not: cipher 4 needs 24 bytes, so 16 give null.
  if (desc == nullptr || key == nullptr || key_length < desc->key_length(desc)) return nullptr;
  p2p_cipher* instance = desc->new_instance(key, desc);
  if (instance != nullptr) instance->descriptor = desc;
  return instance;
}

// The registry is not consulted: the instance's own descriptor knows how to free it. Null is
// ignored.
void cipher_engine_close(engine_registry*, p2p_cipher* instance) {
  if (instance != nullptr) instance->descriptor->free_instance(instance);
}

std::uint32_t cipher_key_length(engine_registry* registry, std::int32_t id) {
  const p2p_cipher_desc* desc = findById<p2p_cipher_desc>(registry->ciphers, id);
  return desc == nullptr ? 0 : desc->key_length(desc);
}
