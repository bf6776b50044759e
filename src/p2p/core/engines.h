#pragma once

#include <cstdint>

#include "p2p/core/engine_registry.h"

// Descriptors of the engines (internal to the registry). Each call makes a new
// descriptor (with its engine data) that engine_registry_cleanup releases.
p2p_encoder_desc* sha1_hex_encoder_new(std::int32_t preference);
p2p_cipher_desc* aes_cfb_cipher_new(std::int32_t preference);          // id 3
p2p_cipher_desc* des_ede3_cfb_cipher_new(std::int32_t preference);     // id 4
p2p_cipher_desc* aes_running_cfb_cipher_new(std::int32_t preference);  // id 2
p2p_cipher_desc* des_ede3_block_cipher_new(std::int32_t preference);   // id 1
