// The process-wide proxy settings and connecting through the proxy.
#include "p2p/util/proxy.h"

#include <cerrno>
#include <cstring>

#include "p2p/util/p2p_log.h"
#include "p2p/util/secure_wipe.h"
#include "p2p/util/sock.h"

namespace {

// Both flags live outside the settings record, so reading them takes no settings lock.
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_debug{false};

proxy_settings& globalSettings() {
  static proxy_settings settings;
  return settings;
}

// Wipes before the reset, which alone would release the memory with the old bytes still in it.
void wipeOptional(std::optional<std::string>& text) {
  if (text) secure_wipe(*text);
  text.reset();
}

// Callers hold the settings lock. `debug` is left alone because proxy_snapshot fills it from
// g_debug.
void clearConfig(proxy_config& config) {
  config.type = PROXY_NONE;
  secure_wipe(config.host);
  wipeOptional(config.user);
  wipeOptional(config.password);
  config.port = 0;
}

// A text made only of digits and dots is taken as an address as it stands.
bool looksNumeric(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// Runs for snapshots too, so the credentials a connection copied are erased when its copy goes out
// of scope.
proxy_config::~proxy_config() {
  wipeOptional(user);
  wipeOptional(password);
}

proxy_settings* proxy_init() {
  proxy_settings& settings = globalSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  clearConfig(settings.values);
  return &settings;
}

void proxy_cleanup() {
  proxy_settings& settings = globalSettings();
  std::lock_guard<std::mutex> guard(settings.lock);
  clearConfig(settings.values);
}

proxy_settings* proxy_global() { return &globalSettings(); }

void proxy_set_in_use(bool in_use) { g_in_use = in_use; }
bool proxy_in_use() { return g_in_use.load(); }
void proxy_set_debug(bool debug) { g_debug = debug; }

int proxy_set_str(proxy_settings* settings, const char* name, const char* value) {
  if (settings == nullptr || name == nullptr) return 0;
  std::lock_guard<std::mutex> guard(settings->lock);
  proxy_config& values = settings->values;
  if (std::strcmp(name, "proxy_host") == 0) {
    // The old host goes first, so a null value leaves an empty string; user and password become
    // unset optionals instead.
    secure_wipe(values.host);
    if (value) values.host = value;
    return 1;
  }
  std::optional<std::string>* slot = nullptr;
  if (std::strcmp(name, "proxy_user") == 0) slot = &values.user;
  else if (std::strcmp(name, "proxy_password") == 0) slot = &values.password;
  if (slot == nullptr) return 0;
  wipeOptional(*slot);
  if (value) slot->emplace(value);
  return 1;
}

void proxy_unset_str(proxy_settings* settings, const char* name) {
  proxy_set_str(settings, name, nullptr);
}

int proxy_set_int(proxy_settings* settings, const char* name, int value) {
  if (settings == nullptr || name == nullptr) return 0;
  std::lock_guard<std::mutex> guard(settings->lock);
  if (std::strcmp(name, "proxy_type") == 0) {
    // An out-of-range type such as 5 or -1 is stored as 0, and the call still reports the name as
    // known.
    settings->values.type = value >= PROXY_NONE && value <= PROXY_HTTP_CONNECT ? value : PROXY_NONE;
    return 1;
  }
  if (std::strcmp(name, "proxy_port") == 0) {
    settings->values.port = value;
    return 1;
  }
  if (std::strcmp(name, "proxy_debug") == 0) {
    // The same flag proxy_set_debug writes, so the latest of the two calls wins.
    g_debug = value != 0;
    return 1;
  }
  return 0;
}

proxy_config proxy_snapshot(const proxy_settings* settings) {
  std::lock_guard<std::mutex> guard(settings->lock);
  proxy_config copy = settings->values;
  copy.debug = g_debug.load();
  return copy;
}

int proxy_connect_socket(proxy_settings* settings, int sock, int local_port, const char* host, int port) {
  if (settings == nullptr) return -1;
  // Working on a copy keeps the settings lock free during name lookup, connect and handshake, and
  // a setter cannot change the values halfway through.
  const proxy_config config = proxy_snapshot(settings);
  const std::string address = looksNumeric(config.host) ? config.host : sock_resolve(config.host.c_str());
  if (address.empty()) {
    errno = EHOSTUNREACH;  // the proxy's own name is not known: no way to it
    return -1;
  }
  // Noted before `sock` is overwritten: it decides whether a failure closes the socket.
  const bool made = sock < 0;
  if (made) {
    sock = sock_make(local_port, false);
    if (sock < 0) return -1;
  }
  // sock_close keeps errno, so the caller still sees why the connect or handshake failed.
  auto fail = [&]() {
    if (made) sock_close(sock);
    return -1;
  };
  // The last argument bars the proxy route: this connection leads to the proxy itself and must be
  // direct.
  if (sock_connect_socket(sock, address.c_str(), config.port, false, false) != 0) return fail();
  if (config.debug) p2p_logl(P2P_LOG_INFO, "Proxy %s:%d connected, type %d\n", address.c_str(), config.port, config.type);
  // The time-out counts from the handshake's own start, not from the connect before it.
  if (proxy_handshake(config, sock, host, port, sock_connect_timeout()) != 0) return fail();
  return sock;
}

int proxy_connect(proxy_settings* settings, int local_port, const char* host, int port) {
  return proxy_connect_socket(settings, -1, local_port, host, port);
}
