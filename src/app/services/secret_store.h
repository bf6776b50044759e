#pragma once

#include <map>
#include <optional>
#include <string>

namespace halvio::app {

// Where the account password is kept between runs: the desktop's keyring,
// never the settings file. With no keyring the password is simply not kept
// (the user signs in by hand each run). GUI thread only.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; nullopt when none is stored or the keyring cannot be
  // reached.
  virtual std::optional<std::string> read(const std::string& key) = 0;
  // False when the keyring cannot keep it.
  virtual bool write(const std::string& key, const std::string& secret) = 0;
  virtual void remove(const std::string& key) = 0;
};

// Secrets in memory, for tests; unavailable() makes it act as a missing keyring.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& key) override;
  bool write(const std::string& key, const std::string& secret) override;
  void remove(const std::string& key) override { m_secrets.erase(key); }
  void setAvailable(bool available) { m_available = available; }

 private:
  std::map<std::string, std::string> m_secrets;
  bool m_available = true;
};

}  // namespace halvio::app
