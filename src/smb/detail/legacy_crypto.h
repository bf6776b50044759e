#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The hash and cipher primitives NTLM needs. MD4 and single DES are legacy
// algorithms in OpenSSL 3: their EVP forms fail unless the legacy provider is
// loaded, so this file (the only one) uses OpenSSL's older direct functions.
namespace com_tobrant::security::detail {

using Block8 = std::array<uint8_t, 8>;
using Digest16 = std::array<uint8_t, 16>;

// DES in ECB mode of one 8-byte block under an 8-byte key (parity bits set).
Block8 desEncrypt(const Block8& key, const Block8& block);
Digest16 md4(const uint8_t* data, std::size_t size);
Digest16 md5(const uint8_t* data, std::size_t size);

}  // namespace com_tobrant::security::detail
