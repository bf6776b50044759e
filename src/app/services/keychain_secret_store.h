#pragma once

#include <chrono>
#include <memory>

#include "app/services/secret_store.h"

namespace halvio::app {

// The secret store on Linux: the desktop's keyring (Secret Service, KWallet)
// through QtKeychain, service "halvio". QtKeychain's clear-text fallback into
// a settings file stays off. Each call starts a keyring job and returns; the
// job's finished signal answers on the GUI thread (a job that has not
// answered within limit is answered as "the keyring did not answer"). No
// keyring answers "not stored" with the reason in the user's words: no
// session message bus, no keyring service on it, access refused, or the
// keyring's own text. GUI thread only; answers that come after the store is
// gone are dropped.
class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~KeychainSecretStore() override;

  void read(const std::string& key, ReadDone done) override;
  void write(const std::string& key, const std::string& secret, WriteDone done) override;
  void remove(const std::string& key) override;

 private:
  std::chrono::milliseconds m_limit;
  // Jobs still running answer only while this is alive.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace halvio::app
