#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/util/list.h"

// The encryption engines of the core and their registry: one encoder (id 0,
// SHA-1 as 40 lower-case hexadecimal characters, for the password sent to the
// control server) and four ciphers for peer links:
//
//   id  preference  key  output for n bytes   transformation
//   3   1           16   n                    AES-128 CFB, IV = the key; each call starts afresh
//   4   2           24   n                    DES-EDE3 CFB, IV = first 8 key bytes; each call afresh
//   2   3           16   n up to a multiple   AES-128 CFB, zero IV; one encryption and one
//                        of 16                decryption object per instance, running on
//   1   4           24   n up to a multiple   DES-EDE3 on each 8-byte block; a last partial
//                        of 8                 block is filled with zero bytes
//
// Descriptors are read-only once the registry is initialised. An instance is
// used by one thread at a time; cipher 2's instance carries state and must not
// be shared between directions.
//
// Buffers: every transformation is told the room of its output and refuses
// (0, or -1 for the encoder) when it is smaller than output_size(n). Input and
// output may be the same buffer.

struct p2p_encoder;
struct p2p_cipher;

struct p2p_encoder_desc {
  std::int32_t id;
  std::int32_t preference;  // 1 = first
  p2p_encoder* (*new_instance)(void* argument);
  void (*free_instance)(p2p_encoder* instance);
  void* data;  // engine-wide data; none for encoder 0
};

struct p2p_encoder {
  const p2p_encoder_desc* descriptor;  // set by the registry
  std::uint32_t (*output_size)(std::uint32_t n);
  // Encodes n bytes into out as text with a terminating zero byte (out needs
  // output_size(n) + 1 bytes). 0, or -1 on failure.
  int (*encrypt)(const std::uint8_t* in, std::uint32_t n, char* out, std::size_t out_room,
                 p2p_encoder* instance);
  void* state;
};

struct p2p_cipher_desc {
  std::int32_t id;
  std::int32_t preference;  // 1 = first
  std::uint32_t (*key_length)(const p2p_cipher_desc* descriptor);
  // Keyed with the first key_length bytes of key.
  p2p_cipher* (*new_instance)(const std::uint8_t* key, const p2p_cipher_desc* descriptor);
  void (*free_instance)(p2p_cipher* instance);
  void* data;  // engine-wide data (cipher 1: its CipherFactory; cipher 2: its aesdesc)
  void (*free_data)(void* data);  // releases data; null when there is none
};

struct p2p_cipher {
  const p2p_cipher_desc* descriptor;  // set by the registry
  std::uint32_t (*output_size)(std::uint32_t n);
  // Return the output length; 0 when out_room is too small, and for decrypt
  // also when the input cannot be decrypted.
  std::uint32_t (*encrypt)(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t out_room,
                           p2p_cipher* instance);
  std::uint32_t (*decrypt)(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t out_room,
                           p2p_cipher* instance);
  void* state;
};

// Two locked lists in registration order: p2p_encoder_desc* and
// p2p_cipher_desc*. The cipher list is read in order (under its lock) to
// offer the ciphers to the control server.
struct engine_registry {
  p2p_list* encoders = nullptr;
  p2p_list* ciphers = nullptr;
};

// Creates the lists and registers encoder 0, then ciphers 3, 4, 2 and 1 with
// preferences 1 to 4. Returns 0.
int engine_registry_init(engine_registry* registry);
// Releases every descriptor with its engine data, and both lists.
void engine_registry_cleanup(engine_registry* registry);

// An instance of the first encoder with that id, or null.
p2p_encoder* enc_engine_open(engine_registry* registry, std::int32_t id, void* argument);
void enc_engine_close(engine_registry* registry, p2p_encoder* instance);

// An instance of the first cipher with that id keyed with key, or null (no
// such cipher, or key_length shorter than the cipher's key).
p2p_cipher* cipher_engine_open(engine_registry* registry, std::int32_t id, const std::uint8_t* key,
                               std::size_t key_length);
void cipher_engine_close(engine_registry* registry, p2p_cipher* instance);
// The key length of the cipher with that id, 0 when there is none.
std::uint32_t cipher_key_length(engine_registry* registry, std::int32_t id);
