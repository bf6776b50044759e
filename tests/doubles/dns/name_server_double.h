#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace halvio::test {

// A name server that knows no name: every query over UDP on address, port
// 53, is answered "no such name" (NXDOMAIN, RFC 1035 4.1.1: the query's id
// and question, the response bit and rcode 3). Written from the wire format.
// Point this process's resolver at it with setNameServer (host_names.h).
// Needs a private network namespace (port 53). Threads: one of its own,
// joined by the destructor.
class NameServerDouble {
 public:
  explicit NameServerDouble(const std::string& address = "127.0.0.53");
  ~NameServerDouble();
  NameServerDouble(const NameServerDouble&) = delete;
  NameServerDouble& operator=(const NameServerDouble&) = delete;

  const std::string& address() const { return address_; }
  // Queries answered so far.
  int answered() const { return answered_.load(); }

 private:
  void serve();

  std::string address_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace halvio::test
