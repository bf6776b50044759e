/*
 * Keeps one process-wide set of settings and request options behind a single mutex. Setters change
 * it in place and getters return copies, so a request works on its own snapshot and later changes
 * do not reach it. The mutex is not recursive: code that holds it must not call another function
 * here that locks it.
 */
#include <mutex>

#include "p2p/directory/pnws.h"
#include "p2p/directory/pnws_config.h"
#include "p2p/util/secure_wipe.h"

namespace {

std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

pnws_config& config() {
  static pnws_config value;
  return value;
}

pnws_options& options() {
  static pnws_options value;
  return value;
}

// Wipes the old text before reading value, so value must not point into the same slot. The set
// flag keeps "none" (null) apart from an empty string.
void store(pnws_text& slot, const char* value) {
  secure_wipe(slot.text);
  slot.set = value != nullptr;
  if (value != nullptr) slot.text = value;
}

}  // namespace

void pnws_set_options(const pnws_options& value) {
  std::lock_guard<std::mutex> guard(config_lock());
  options() = value;
}

pnws_options pnws_get_options() {
  std::lock_guard<std::mutex> guard(config_lock());
  return options();
}

void pnws_configure(const char* user, const char* password, const char* service_address,
                    const char* registration_address, const char* proxy_host, int proxy_port,
                    const char* proxy_user, const char* proxy_password) {
  std::lock_guard<std::mutex> guard(config_lock());
  pnws_config& c = config();
  // Only null keeps the old value; an empty string replaces it.
  if (user != nullptr) store(c.user, user);
  if (password != nullptr) store(c.password, password);
  store(c.service_address, service_address);
  store(c.registration_address, registration_address);
  store(c.proxy_host, proxy_host);
  c.proxy_port = proxy_port;
  store(c.proxy_user, proxy_user);
  store(c.proxy_password, proxy_password);
}

void pnws_release() {
  std::lock_guard<std::mutex> guard(config_lock());
  pnws_config& c = config();
  for (pnws_text* slot : {&c.user, &c.password, &c.service_address, &c.registration_address, &c.proxy_host,
                          &c.proxy_user, &c.proxy_password})
    store(*slot, nullptr);
  c.proxy_port = 0;
}

std::string pnws_registration_address() {
  std::lock_guard<std::mutex> guard(config_lock());
  return config().registration_address.text;
}

pnws_config pnws_config_copy() {
  std::lock_guard<std::mutex> guard(config_lock());
  return config();
}

