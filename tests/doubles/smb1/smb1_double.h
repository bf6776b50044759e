#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smb1_encode.h"

namespace halvio::test {

// One step of the scripted SMB1 server.
struct Smb1Step {
  enum class Then { Next, Stall, Close };
  using Answer = std::function<std::vector<smb1::Bytes>(const std::vector<smb1::Bytes>& requests)>;
  // Command byte the next received request must carry before `send` goes out;
  // 0 sends at once without reading.
  uint8_t expect = 0;
  // Raw bytes written in order (whole frames, or parts of one).
  std::vector<smb1::Bytes> send;
  // After sending: go on, stall (hold the connection, answer nothing) until
  // the double is destroyed, or close the connection.
  Then then = Then::Next;
  // How many requests (each carrying `expect`) are read before anything is
  // sent: more than one takes a client that keeps several in flight.
  int requests = 1;
  // When set, also sent after `send`: frames made from the requests read in
  // this step (their messages without NetBIOS headers), e.g. replies that
  // echo their MIDs, in any order.
  Answer answer = nullptr;
  // Waited before each piece of `send` goes out: a peer that keeps sending a
  // little (keep-alives, oplock breaks, a reply cut into single bytes).
  std::chrono::milliseconds gap{0};
};

// The bytes one at a time, as pieces of a step's `send`.
std::vector<smb1::Bytes> byteByByte(const smb1::Bytes& bytes);

// A scripted SMB1 server on 127.0.0.1 or another local address (an
// ephemeral port) for what a real
// smbd never sends: it plays its steps in order on the connections it
// accepts, one after another, records every message it receives, and once the
// script is over answers each further request with an empty success reply of
// the same command and MID (so a client's disconnect completes).
//
// Its own thread serves; received(), mismatch() and the others may be called
// from any thread (one mutex guards the records).
class Smb1Double {
 public:
  // address: a numeric IPv4 address of this machine to listen on.
  explicit Smb1Double(std::vector<Smb1Step> script, const std::string& address = "127.0.0.1");
  ~Smb1Double();
  Smb1Double(const Smb1Double&) = delete;
  Smb1Double& operator=(const Smb1Double&) = delete;

  uint16_t port() const { return port_; }
  // "smb://user:password@ADDRESS:PORT/share".
  std::string url(const std::string& share = "share", const std::string& user = "user",
                  const std::string& password = "password") const;

  // Messages received so far, without their NetBIOS headers.
  std::vector<smb1::Bytes> received() const;
  // The first request that did not carry the expected command, if any.
  std::string mismatch() const;
  // Whether every step has been played.
  bool scriptDone() const;
  int connectionsAccepted() const;

 private:
  void serve();
  void serveConnection(int fd);
  bool readFrame(int fd, smb1::Bytes& body);
  bool waitReadable(int fd);
  void stall();
  // Waits the gap; false when the double is being destroyed meanwhile.
  bool pause(std::chrono::milliseconds gap);

  std::vector<Smb1Step> script_;
  std::string address_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::size_t nextStep_ = 0;
  int accepted_ = 0;
  std::vector<smb1::Bytes> received_;
  std::string mismatch_;
  std::thread thread_;
};

}  // namespace halvio::test
