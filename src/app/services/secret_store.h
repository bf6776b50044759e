#pragma once

#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace halvio::app {

// Where the account password is kept between runs: the desktop's keyring,
// never the settings file. With no keyring the password is simply not kept
// (the user signs in by hand each run) and the answer says why.
//
// Asynchronous, on the GUI thread: each call returns at once and its answer
// runs later on the GUI thread from the event loop (a store that knows the
// answer at once may give it inside the call). No call waits in a nested
// event loop, so no posted work runs inside a caller.
class SecretStore {
 public:
  // secret: the stored secret, nullopt when none is stored or the keyring
  // cannot be reached; why: empty unless the keyring could not be asked,
  // then the reason in the user's words.
  using ReadDone = std::function<void(std::optional<std::string> secret, const QString& why)>;
  // kept: the keyring keeps it; else why, in the user's words.
  using WriteDone = std::function<void(bool kept, const QString& why)>;

  virtual ~SecretStore() = default;
  virtual void read(const std::string& key, ReadDone done) = 0;
  virtual void write(const std::string& key, const std::string& secret, WriteDone done) = 0;
  virtual void remove(const std::string& key) = 0;
};

// Secrets in memory, for tests, answering inside each call; unavailable()
// makes it act as a missing keyring.
class MemorySecretStore : public SecretStore {
 public:
  static constexpr const char* kUnavailable = "no keyring here (a test's store)";

  void read(const std::string& key, ReadDone done) override;
  void write(const std::string& key, const std::string& secret, WriteDone done) override;
  void remove(const std::string& key) override { m_secrets.erase(key); }
  // The same at once, for tests.
  std::optional<std::string> read(const std::string& key) const;
  bool write(const std::string& key, const std::string& secret);
  void setAvailable(bool available) { m_available = available; }
  int writes() const { return m_writes; }

 private:
  std::map<std::string, std::string> m_secrets;
  bool m_available = true;
  int m_writes = 0;
};

}  // namespace halvio::app
