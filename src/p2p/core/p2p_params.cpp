/*
 * Keeps one process-wide set of parameters and changes it by text name. Host names, the tunnel
 * address and the wrapping key sit behind one mutex, while ports and flags are atomics read
 * without it. The setters log the call, try the names held here and pass proxy names on to the
 * shared proxy settings. Strict mode acts at the moment peer_port is set, so the order of those
 * two calls matters.
 */
#include "p2p/core/p2p_params.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "p2p/core/p2p_constants.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/proxy.h"
#include "platform/hex_digits.h"

namespace {

// 64 hexadecimal digits into 32 bytes; false (out untouched) for anything else.
bool parse_wrap_key(const char* text, p2p_wrap_key* out) {
  if (text == nullptr || std::strlen(text) != 2 * out->size()) return false;
  // Digits are gathered in a local key, so a bad digit late in the text cannot leave the caller
  // with half a key.
  p2p_wrap_key key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = halvio::hexDigitValue(text[2 * i]);
    const int low = halvio::hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit of a pair is the high half: "a5" gives 10 << 4 | 5 = 165.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  *out = key;
  return true;
}

p2p_wrap_key parse_default_wrap_key() {
  p2p_wrap_key key{};
  parse_wrap_key(P2P_DEFAULT_WRAP_KEY, &key);
  return key;
}

struct params {
  std::mutex lock;  // guards the texts
  std::string control_host = P2P_DEFAULT_CONTROL_HOST;
  std::string host_header = P2P_DEFAULT_CONTROL_HOST;
  std::string event_host = P2P_DEFAULT_EVENT_HOST;
  std::string tunnel_address;
  p2p_wrap_key wrap_key = parse_default_wrap_key();
  std::atomic<int> peer_port{P2P_DEFAULT_PEER_PORT};
  std::atomic<int> event_port{P2P_DEFAULT_EVENT_PORT};
  std::atomic<bool> strict{false};
  std::atomic<bool> proxy_user_given{false};
};

// Built on first use, which the language makes thread-safe, so even a caller running during static
// initialisation finds the defaults in place.
params& globals() {
  static params p;
  return p;
}

bool is_secret(const char* name) {
  return std::strcmp(name, "proxy_password") == 0 || std::strcmp(name, "enc_wrap_key") == 0;
}

}  // namespace

int p2p_set_param_str(const char* name, const char* value) {
  if (name == nullptr) return 0;
  p2p_logl(P2P_LOG_DETAIL, "Setting parameter %s %s\n", name,
           is_secret(name) ? "********" : (value != nullptr ? value : "(null)"));
  params& p = globals();
  // A std::string cannot be built from null, so null becomes empty text for the host names; the
  // key parser and the proxy setter still get the raw pointer.
  const std::string text = value != nullptr ? value : "";
  if (std::strcmp(name, "base_dir") == 0) return 0;
  if (std::strcmp(name, "server_host") == 0) {
    std::lock_guard<std::mutex> lock(p.lock);
    // This replaces the event host too, so a separate event_host has to be set after server_host.
    p.control_host = p.host_header = p.event_host = text;
    return 0;
  }
  if (std::strcmp(name, "peer_host") == 0) {
    std::lock_guard<std::mutex> lock(p.lock);
    p.control_host = p.host_header = text;
    return 0;
  }
  if (std::strcmp(name, "enc_wrap_key") == 0) {
    // Parsed before the lock is taken and stored only when whole, so a rejected value leaves the
    // current key in use.
    p2p_wrap_key key{};
    if (!parse_wrap_key(value, &key)) {
      p2p_logl(P2P_LOG_WARNING, "Invalid value for parameter %s\n", name);
      return -1;
    }
    std::lock_guard<std::mutex> lock(p.lock);
    p.wrap_key = key;
    return 0;
  }
  if (std::strcmp(name, "event_host") == 0 || std::strcmp(name, "server_evmgr") == 0) {
    std::lock_guard<std::mutex> lock(p.lock);
    p.event_host = text;
    return 0;
  }
  if (proxy_set_str(proxy_global(), name, value) == 1) {
    // Only null counts as not given; an empty name does count, and proxy_type then leaves it
    // alone.
    if (std::strcmp(name, "proxy_user") == 0) p.proxy_user_given = value != nullptr;
    return 0;
  }
  p2p_logl(P2P_LOG_WARNING, "Unknown parameter %s\n", name);
  return -1;
}

int p2p_set_param_int(const char* name, int value) {
  if (name == nullptr) return 0;
  p2p_logl(P2P_LOG_DETAIL, "Setting parameter %s %d\n", name, value);
  params& p = globals();
  // A result of 0 means set_debug took the name, and the call ends here.
  if (set_debug(name, value) == 0) return 0;
  if (std::strcmp(name, "strict_connection") == 0) {
    // Only 1 turns strict mode on; any other number, 2 included, turns it off.
    p.strict = value == 1;
    return 0;
  }
  if (std::strcmp(name, "peer_port") == 0) {
    // The flag is read now and not again later: strict_connection 1 followed by peer_port 443
    // stores 80, while the reverse order leaves 443.
    p.peer_port = p.strict ? P2P_STRICT_PEER_PORT : value;
    return 0;
  }
  if (std::strcmp(name, "event_port") == 0 || std::strcmp(name, "port_evmgr") == 0) {
    p.event_port = value;
    return 0;
  }
  if (std::strcmp(name, "proxy_type") == 0) {
    proxy_set_int(proxy_global(), name, value);
    proxy_set_in_use(value > 0);
    if (value == 1 && !p.proxy_user_given) proxy_set_str(proxy_global(), "proxy_user", "");
    return 0;
  }
  if (std::strcmp(name, "proxy_port") == 0) {
    proxy_set_int(proxy_global(), name, value);
    return 0;
  }
  p2p_logl(P2P_LOG_WARNING, "Unknown parameter %s\n", name);
  return -1;
}

// The tunnel address and proxy_user_given are not reset here.
void p2p_params_defaults() {
  params& p = globals();
  {
    std::lock_guard<std::mutex> lock(p.lock);
    p.control_host = p.host_header = P2P_DEFAULT_CONTROL_HOST;
    p.event_host = P2P_DEFAULT_EVENT_HOST;
    p.wrap_key = parse_default_wrap_key();
  }
  p.peer_port = P2P_DEFAULT_PEER_PORT;
  p.strict = false;
  p.event_port = P2P_DEFAULT_EVENT_PORT;
  p2p_timing_restore();
}

std::string p2p_param_control_host() {
  std::lock_guard<std::mutex> lock(globals().lock);
  // The returned copy is made before the guard releases the lock, so a later setter cannot change
  // the caller's text.
  return globals().control_host;
}
std::string p2p_param_host_header() {
  std::lock_guard<std::mutex> lock(globals().lock);
  return globals().host_header;
}
std::string p2p_param_event_host() {
  std::lock_guard<std::mutex> lock(globals().lock);
  return globals().event_host;
}
int p2p_param_peer_port() { return globals().peer_port; }
int p2p_param_event_port() { return globals().event_port; }
bool p2p_param_strict() { return globals().strict; }
bool p2p_param_proxy_user_given() { return globals().proxy_user_given; }
p2p_wrap_key p2p_param_wrap_key() {
  std::lock_guard<std::mutex> lock(globals().lock);
  return globals().wrap_key;
}
std::string p2p_param_tunnel_address() {
  std::lock_guard<std::mutex> lock(globals().lock);
  return globals().tunnel_address;
}
void p2p_param_set_tunnel_address(const std::string& address) {
  std::lock_guard<std::mutex> lock(globals().lock);
  globals().tunnel_address = address;
}
