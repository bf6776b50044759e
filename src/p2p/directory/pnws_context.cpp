/*
 * Ties a soap context to a private copy of the settings it was made with, hung on the context's
 * user pointer. The accessors read that copy without a lock, since it belongs to one request, and
 * the references they return end with pnws_free_context.
 */
#include <cstring>
#include <string>
#include <new>

#include "p2p/directory/pnws.h"
#include "p2p/directory/pnws_config.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/secure_wipe.h"
#include "stdsoap2.h"

namespace {

// What one context points into: its own copy of the configuration, alive
// until the context is freed.
struct call_state {
  pnws_config config;
  pnws_options options;
};

bool is_https(const pnws_text& address) {
  return address.set && address.text.compare(0, 8, "https://") == 0 && address.text.size() > 8;
}

}  // namespace

soap* pnws_new_context() {
  auto* state = new call_state{pnws_config_copy(), pnws_get_options()};
  if (!is_https(state->config.service_address)) {
    p2p_log("Directory service address is not an https address; nothing is sent\n");
    secure_wipe(state->config.password.text);
    delete state;
    return nullptr;
  }
  soap* context = soap_new();
  if (context == nullptr) {
    delete state;
    return nullptr;
  }
  soap_set_namespaces(context, namespaces);
  context->user = state;
  context->recv_maxlength = state->options.recv_maxlength;
  return context;
}

void pnws_free_context(soap* context) {
  if (context == nullptr) return;
  // Deserialised objects go first, then the context's other data, and the context itself last. The
  // state pointer is fetched before soap_free, after which the context can no longer be read.
  soap_destroy(context);
  soap_end(context);
  auto* state = static_cast<call_state*>(context->user);
  context->user = nullptr;
  soap_free(context);
  if (state != nullptr) {
    secure_wipe(state->config.password.text);
    secure_wipe(state->config.proxy_password.text);
    delete state;
  }
}

// Like the other accessors, needs a context from pnws_new_context: the user pointer is followed
// unchecked.
const char* pnws_context_address(soap* context) {
  return static_cast<call_state*>(context->user)->config.service_address.text.c_str();
}

const std::string& pnws_context_user(soap* context) {
  return static_cast<call_state*>(context->user)->config.user.text;
}

const pnws_config& pnws_context_config(soap* context) { return static_cast<call_state*>(context->user)->config; }

const pnws_options& pnws_context_options(soap* context) {
  return static_cast<call_state*>(context->user)->options;
}

void pnws_log_fault(soap* context) {
  if (context == nullptr) return;
  char text[1024];
  text[0] = '\0';
  soap_sprint_fault(context, text, sizeof text);
  text[sizeof text - 1] = '\0';
  p2p_log("Directory service: %s\n", text);
}
