/*
 * The callback forms run the direct ones and add the reason, so both follow the same map and
 * availability flag.
 */
#include "app/services/secret_store.h"

namespace halvio::app {

std::optional<std::string> MemorySecretStore::read(const std::string& key) const {
  auto it = m_secrets.find(key);
  // Unavailability hides the entries without erasing them.
  if (!m_available || it == m_secrets.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::write(const std::string& key, const std::string& secret) {
  // Counted before the availability test, so refused writes count too.
  ++m_writes;
  if (!m_available) return false;
  m_secrets[key] = secret;
  return true;
}

void MemorySecretStore::read(const std::string& key, ReadDone done) {
  const std::optional<std::string> secret = read(key);
  // A missing key in an available store gives nullopt with an empty reason.
  if (done) done(secret, m_available ? QString() : QString::fromLatin1(kUnavailable));
}

void MemorySecretStore::write(const std::string& key, const std::string& secret, WriteDone done) {
  const bool kept = write(key, secret);
  if (done) done(kept, kept ? QString() : QString::fromLatin1(kUnavailable));
}

}  // namespace halvio::app
