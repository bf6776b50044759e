#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "doubles/support/loopback_server.h"

namespace halvio::test {

// A peer on 127.0.0.1 that answers a little at a time, for the tests of a
// reader's deadline and stop. For each request it reads (an HTTP head to its
// empty line and the body its Content-Length gives) the plan says what to
// send: bytes written at once, then the trickle: one byte of `drip` every
// period, round and round. A connection that trickles ends after max_drips
// bytes, closed by the server; the server records whether the client closed
// it first (its reader gave up: the deadline or a stop) or the cap came
// (nothing on the client's side ended the exchange). With reads_requests
// false a connection gets the plan's first reply at once, unasked (a proxy
// answers what the client sent, which the tests need not read).
class TrickleServer {
 public:
  struct Reply {
    std::string at_once;  // written as soon as the request is read
    std::string drip;     // then a byte of it each period; empty: the reply is whole
    // The drip once, not round and round: a slow reply that ends whole,
    // after which the connection reads the next request.
    bool drip_once = false;
  };
  // index: the request's number on its connection, from 0.
  using Plan = std::function<Reply(int index, const std::string& request)>;

  TrickleServer(Plan plan, std::chrono::milliseconds period, int max_drips, bool reads_requests = true);
  ~TrickleServer();
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  int port() const;
  // Waits until a first trickled byte has been written (a reader now waits
  // in the trickle), at most limit; false when none came.
  bool waitForFirstDrip(std::chrono::milliseconds limit);
  // Waits until a trickle has ended (by either side), at most limit.
  bool waitForEnd(std::chrono::milliseconds limit);
  // Trickles the client closed before the cap, and trickles the cap ended.
  int endedByClient() const;
  int endedByCap() const;

 private:
  void serve(int fd);
  bool readRequest(int fd, std::string& buffered, std::string& request);
  // False when the connection ended (by either side).
  bool trickle(int fd, const std::string& drip, bool once);
  // Waits up to ms for fd to have bytes (or its close); 1 readable, 0 not,
  // -1 the server stops.
  int waitFor(int fd, int ms);

  Plan plan_;
  const std::chrono::milliseconds period_;
  const int max_drips_;
  const bool reads_requests_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool dripped_ = false;
  int ended_by_client_ = 0;
  int ended_by_cap_ = 0;
  LoopbackServer server_;  // last: its threads end before the members they use
};

}  // namespace halvio::test
