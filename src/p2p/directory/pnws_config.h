#pragma once

#include <string>

// The directory client's stored configuration (internal to the client).

struct pnws_text {
  bool set = false;
  std::string text;
};

struct pnws_config {
  pnws_text user;
  pnws_text password;
  pnws_text service_address;
  pnws_text registration_address;
  pnws_text proxy_host;
  int proxy_port = 0;
  pnws_text proxy_user;
  pnws_text proxy_password;
};

// A copy taken under the configuration's lock, for one request's context.
pnws_config pnws_config_copy();

struct soap;
// The configuration a context of pnws_new_context was made with: its service
// address (always https) and user name, valid while the context lives.
const char* pnws_context_address(soap* context);
const std::string& pnws_context_user(soap* context);
// The whole configuration and options of that context.
struct pnws_options;
const pnws_config& pnws_context_config(soap* context);
const pnws_options& pnws_context_options(soap* context);
