#pragma once

#include <mutex>
#include <set>
#include <string>

namespace halvio::test {

// Local-session tokens the cloud double has handed out, which the device
// double accepts in the digests of direct addresses. Thread-safe.
class TokenRegistry {
 public:
  std::string issue();
  // True when md5(token + timeStamp) equals digest for an issued token.
  bool accepts(const std::string& digest, const std::string& timeStamp) const;
  int issued() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  int next_ = 1;
};

// The double's own MD5 hex (lower case) of text.
std::string md5Hex(const std::string& text);

}  // namespace halvio::test
