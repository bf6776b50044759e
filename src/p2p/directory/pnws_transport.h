#pragma once

#include <string>

#include "p2p/directory/pnws.h"
#include "p2p/directory/pnws_config.h"

// The HTTP exchange of one directory request (internal to the client): the
// SOAP envelope goes out over the project's HTTP client (TLS with the
// server's certificate and host name verified, SNI, every wait bounded by the
// request's time limit and ended by a stop of the program), and a reply
// counts only when it is whole: its head ended with its empty line, its body
// as long as its Content-Length, its last chunk or the close says.

struct pnws_reply {
  int status = -1;       // the HTTP status of a whole reply; -1 when none came
  std::string body;      // its body
  std::string failure;   // why no whole reply came, in words; empty when one did
};

// Posts envelope to the configured service address with HTTP Basic
// authentication. Never throws.
pnws_reply pnws_post(const pnws_config& config, const pnws_options& options, const std::string& envelope);

// Reads reply bytes (HTTP head and body) as pnws_post reads them off the
// wire, for the fuzz target and tests.
pnws_reply pnws_read_reply(const std::string& bytes, const pnws_options& options);
