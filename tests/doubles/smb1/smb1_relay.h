#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvio::test {

// A device that does not replace a file in one step, made of a real smbd:
// a relay on a local address of its own that passes every SMB1 message
// between a client and smbd unchanged, but answers a TRANSACTION2
// SET_FILE_INFORMATION or SET_PATH_INFORMATION at the pass-through rename
// level (1010) itself with a refusal, never passing it on. With
// announcePassThrough false it also takes CAP_INFOLEVEL_PASSTHRU out of the
// NEGOTIATE reply (a device that does not announce the level at all).
// Its own encoders and parsers (never the client's code).
//
// Its own thread serves, one connection after another or several at once;
// refused() may be called from any thread.
class Smb1RefusingRelay {
 public:
  struct Options {
    std::string address;          // where it listens, a numeric IPv4 address
    uint16_t port = 445;
    std::string serverAddress;    // smbd's
    uint16_t serverPort = 445;
    uint32_t refusal = 0xC0000148;  // STATUS_INVALID_LEVEL
    bool announcePassThrough = true;
  };
  explicit Smb1RefusingRelay(Options options);
  ~Smb1RefusingRelay();
  Smb1RefusingRelay(const Smb1RefusingRelay&) = delete;
  Smb1RefusingRelay& operator=(const Smb1RefusingRelay&) = delete;

  // How many renames at that level it refused.
  int refused() const { return refused_.load(); }

 private:
  void serve();
  void relay(int client);

  Options options_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<int> refused_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The relay in a process of its own (forked, serving until this object
// goes, which ends it by its pid): a test that forks children of its own
// starts no thread in its process.
class Smb1RefusingRelayProcess {
 public:
  // Returns once the relay listens; throws when it could not.
  explicit Smb1RefusingRelayProcess(Smb1RefusingRelay::Options options);
  ~Smb1RefusingRelayProcess();
  Smb1RefusingRelayProcess(const Smb1RefusingRelayProcess&) = delete;
  Smb1RefusingRelayProcess& operator=(const Smb1RefusingRelayProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace halvio::test
