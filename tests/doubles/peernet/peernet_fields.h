#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halvio::test {

using PeernetFields = std::map<std::string, std::string>;

// Form coding of the peer-network messages (URL-encoded keys and values,
// "=" and "&"), written here from the wire format.
std::string peernetEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes the first line of text; pairs without "=" are skipped.
PeernetFields peernetDecode(const std::string& text);

struct PeernetRequest {
  std::string path;       // "/peer/request", "/assist/request"
  PeernetFields fields;   // the decoded form body
  int connection = 0;     // which accepted connection (TCP, from 1), 0 for UDP
  bool datagram = false;
  std::string address;    // the sender's address and port as the server sees them
  int port = 0;
  std::chrono::steady_clock::time_point received;  // when the server logged it
  int command() const;    // "command" as a number, -1 without one
  // A field, empty when absent.
  std::string field(const std::string& key) const;
};

}  // namespace halvio::test
