#include "app/services/secret_store.h"

namespace halvio::app {

std::optional<std::string> MemorySecretStore::read(const std::string& key) {
  auto it = m_secrets.find(key);
  if (!m_available || it == m_secrets.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::write(const std::string& key, const std::string& secret) {
  if (!m_available) return false;
  m_secrets[key] = secret;
  return true;
}

}  // namespace halvio::app
