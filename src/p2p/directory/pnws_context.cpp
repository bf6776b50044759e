#include <sys/socket.h>

#include <cerrno>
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

const char* text_or_null(const pnws_text& slot) { return slot.set ? slot.text.c_str() : nullptr; }

// gSOAP reads a negative time-out as microseconds.
int timeout_of(int ms) { return ms > 0 ? -ms * 1000 : 0; }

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
  const pnws_config& c = state->config;
  if (c.proxy_host.set) {
    context->proxy_host = c.proxy_host.text.c_str();
    context->proxy_port = c.proxy_port;
    if (c.proxy_user.set) {
      context->proxy_userid = c.proxy_user.text.c_str();
      context->proxy_passwd = text_or_null(c.proxy_password);
    }
  }
  context->userid = text_or_null(c.user);
  context->passwd = text_or_null(c.password);
  context->connect_timeout = timeout_of(state->options.connect_timeout_ms);
  context->send_timeout = timeout_of(state->options.send_timeout_ms);
  context->recv_timeout = timeout_of(state->options.recv_timeout_ms);
  context->recv_maxlength = state->options.recv_maxlength;
  context->socket_flags = MSG_NOSIGNAL;  // a peer that went away is an error, not a signal
  const char* ca_file = state->options.ca_file.empty() ? nullptr : state->options.ca_file.c_str();
  if (soap_ssl_client_context(context, SOAP_SSL_DEFAULT, nullptr, nullptr, ca_file, nullptr, nullptr) != SOAP_OK) {
    pnws_log_fault(context);
    pnws_free_context(context);
    return nullptr;
  }
  return context;
}

void pnws_free_context(soap* context) {
  if (context == nullptr) return;
  soap_destroy(context);
  soap_end(context);
  auto* state = static_cast<call_state*>(context->user);
  context->user = nullptr;
  context->userid = nullptr;
  context->passwd = nullptr;
  context->proxy_userid = nullptr;
  context->proxy_passwd = nullptr;
  soap_free(context);
  if (state != nullptr) {
    secure_wipe(state->config.password.text);
    secure_wipe(state->config.proxy_password.text);
    delete state;
  }
}

const char* pnws_context_address(soap* context) {
  return static_cast<call_state*>(context->user)->config.service_address.text.c_str();
}

const std::string& pnws_context_user(soap* context) {
  return static_cast<call_state*>(context->user)->config.user.text;
}

std::string pnws_transport_failure(soap* context) {
  if (context == nullptr) return "no request could be made";
  char text[1024];
  text[0] = '\0';
  soap_sprint_fault(context, text, sizeof text);
  text[sizeof text - 1] = '\0';
  const std::string fault = text;
  const int error = context->error;
  if (error == SOAP_SSL_ERROR) {
    if (fault.find("certificate verify failed") != std::string::npos ||
        fault.find("certificate") != std::string::npos)
      return "certificate not trusted";
    return "the secure connection failed (TLS)";
  }
  if (error == SOAP_TCP_ERROR) {
    if (fault.find("host by name") != std::string::npos || fault.find("getaddrinfo") != std::string::npos)
      return "host not found";
    if (fault.find("imeout") != std::string::npos || fault.find("timed out") != std::string::npos ||
        context->errnum == ETIMEDOUT)
      return "no answer (time-out)";
    if (context->errnum == ECONNREFUSED) return "connection refused";
    if (context->errnum == EHOSTUNREACH || context->errnum == ENETUNREACH) return "no route to the host";
    return "cannot connect";
  }
  if (error == SOAP_EOF) {
    return fault.find("imeout") != std::string::npos || context->errnum == 0 ? "no answer (time-out)"
                                                                            : "closed the connection";
  }
  if (error == 401) return "refused the credentials (HTTP 401)";
  if (error >= 300 && error < 600) return "answered HTTP " + std::to_string(error);
  return std::string();  // the service answered: a fault or a reply that does not parse
}

void pnws_log_fault(soap* context) {
  if (context == nullptr) return;
  char text[1024];
  text[0] = '\0';
  soap_sprint_fault(context, text, sizeof text);
  text[sizeof text - 1] = '\0';
  p2p_log("Directory service: %s\n", text);
}
