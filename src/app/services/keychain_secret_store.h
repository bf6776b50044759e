#pragma once

#include <chrono>

#include "app/services/secret_store.h"

namespace halvio::app {

// The secret store on Linux: the desktop's keyring (Secret Service, KWallet)
// through QtKeychain, service "halvio". QtKeychain's clear-text fallback into
// a settings file stays off. Each call waits for its keyring job (at most
// limit, processing events meanwhile); no keyring, or none within the limit,
// answers "not stored".
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(std::chrono::milliseconds limit = std::chrono::seconds(5)) : m_limit(limit) {}

  std::optional<std::string> read(const std::string& key) override;
  bool write(const std::string& key, const std::string& secret) override;
  void remove(const std::string& key) override;

 private:
  std::chrono::milliseconds m_limit;
};

}  // namespace halvio::app
