#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Proxy tunnelling of the core's TCP connections: an HTTP proxy with the
// CONNECT method (types 3 and 4), SOCKS 5 (type 2, RFC 1928 with the user and
// password method of RFC 1929) or SOCKS 4 in its 4A form (type 1).
//
// One process-wide record holds the settings; its own lock guards it, so the
// parameter setters and the connecting threads may meet. A connection works on
// a copy taken under the lock. Credentials are never logged; every copy of the
// password (and the texts built from it) is overwritten with zero bytes
// (OPENSSL_cleanse) when it is released.

enum proxy_type : std::int32_t {
  PROXY_NONE = 0,
  PROXY_SOCKS4 = 1,
  PROXY_SOCKS5 = 2,
  PROXY_HTTP = 3,
  PROXY_HTTP_CONNECT = 4,
};

// What one connection uses: a snapshot of the settings. An unset user or
// password is empty optional (an empty text is a set one). The destructor
// wipes the credentials.
struct proxy_config {
  std::int32_t type = PROXY_NONE;
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::int32_t port = 0;
  bool debug = false;

  proxy_config() = default;
  proxy_config(const proxy_config& other) = default;
  proxy_config& operator=(const proxy_config& other) = default;
  ~proxy_config();
};

struct proxy_settings {
  mutable std::mutex lock;
  proxy_config values;  // guarded by lock
};

// The process-wide record: proxy_init clears it (type 0, nothing set) and
// returns it; proxy_cleanup wipes and clears it. proxy_global() returns it at
// any time (it is never freed).
proxy_settings* proxy_init();
void proxy_cleanup();
proxy_settings* proxy_global();

// Whether connections of the core go through the proxy (set by the
// "proxy_type" parameter for a type above 0). Atomic.
void proxy_set_in_use(bool in_use);
bool proxy_in_use();
// The proxy's debug flag (set_debug keeps it up to date). Atomic.
void proxy_set_debug(bool debug);

// 1 when name is "proxy_host", "proxy_user" or "proxy_password" (the value is
// copied; null unsets it), else 0.
int proxy_set_str(proxy_settings* settings, const char* name, const char* value);
// Unsets (and wipes) the named text.
void proxy_unset_str(proxy_settings* settings, const char* name);
// 1 when name is "proxy_type" (values outside 0 to 4 become 0), "proxy_port"
// or "proxy_debug" (a truth value), else 0.
int proxy_set_int(proxy_settings* settings, const char* name, int value);
// A copy of the settings (for a connection, or for tests).
proxy_config proxy_snapshot(const proxy_settings* settings);

// A stream socket connected through the proxy to host:port (host is sent to
// the proxy as a name; it resolves it), bound to local_port when not 0; -1 on
// any failure (the socket is closed).
int proxy_connect(proxy_settings* settings, int local_port, const char* host, int port);
// The same on an existing socket (negative: make one; 0 is an ordinary
// descriptor here). Returns the socket
// or -1. A socket handed in is never closed here, it stays the caller's; a
// socket made here is closed on failure.
int proxy_connect_socket(proxy_settings* settings, int sock, int local_port, const char* host,
                         int port);

// The handshake alone on a socket already connected to the proxy: asks for a
// tunnel to host:port by config.type. Every reply must arrive before
// timeout_ms has passed (counted from the start). 0 on success, -1 on any
// failure (the socket is left open). Type 0 does nothing and succeeds.
int proxy_handshake(const proxy_config& config, int sock, const char* host, int port,
                    int timeout_ms);
