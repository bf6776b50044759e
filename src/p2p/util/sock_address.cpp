// Addresses of the core: resolving names, dotted texts, usable addresses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"

namespace {

std::mutex g_excluded_lock;
std::string g_excluded;  // guarded by g_excluded_lock; empty: none

}  // namespace

std::string addr_to_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

// A dotted text is parsed and written back without any lookup. Other names go to getaddrinfo,
// which blocks and knows nothing of the exchange scopes. The result is empty for a null or empty
// host and after a failed lookup.
std::string sock_resolve(const char* host) {
  if (host == nullptr || *host == '\0') return {};
  in_addr numeric{};
  if (::inet_pton(AF_INET, host, &numeric) == 1) return addr_to_text(numeric);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    p2p_logl(P2P_LOG_ERROR, "Unable to get host by name: %s\n", ::gai_strerror(rc));
    return {};
  }
  std::string text;
  for (const addrinfo* entry = found; entry != nullptr && text.empty(); entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
      text = addr_to_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
  }
  ::freeaddrinfo(found);
  if (text.empty()) p2p_logl(P2P_LOG_ERROR, "No server ip addresses found\n");
  return text;
}

void sock_set_excluded_address(const char* text) {
  std::lock_guard<std::mutex> lock(g_excluded_lock);
  // Null clears the exclusion.
  g_excluded = text ? text : "";
}

bool sock_is_usable_address(const char* text) {
  if (text == nullptr) return false;
  if (std::strncmp(text, "127.", 4) == 0 || std::strncmp(text, "169.", 4) == 0) return false;
  if (std::strcmp(text, "0.0.0.0") == 0) return false;
  std::lock_guard<std::mutex> lock(g_excluded_lock);
  // Compared as text, so the excluded address must be spelled exactly like the tested one.
  return g_excluded.empty() || g_excluded != text;
}
