#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/core/p2p_network.h"
#include "p2p/util/list.h"

// Client of the peer-network directory web service (SOAP 1.1, RPC/encoded,
// over HTTPS with HTTP Basic authentication): the user's networks with their
// members, leaving a network, a member's contact alias.
//
// Every call makes its own SOAP context and blocks the caller until the
// service's reply is whole, the request's time limit has passed, or the
// program stops (halvio::abortExchanges), which ends it at once. A reply
// counts only when it is whole (its head ended with its empty line, its body
// as long as its framing says) and its body is a SOAP envelope. Any failure
// (transport, TLS, HTTP status, a reply cut off or that does not parse, a
// SOAP fault) is logged and gives an empty result. The password never
// reaches the log.
//
// Threads: the configuration is process-wide and guarded by a lock; each call
// copies what it needs, so calls on different threads share nothing.

struct soap;
namespace pnws {
class ns2__Network;
class ns2__Member;
}  // namespace pnws

// The directory server's addresses as shipped; the owner takes them from its
// settings and passes them to pnws_configure.
inline constexpr const char* PNWS_DEFAULT_SERVICE_ADDRESS =
    "https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2";
inline constexpr const char* PNWS_DEFAULT_REGISTRATION_ADDRESS =
    "https://directory.halvio.net/peernetwork/services/MirelNetsRegWebServiceV2";

// Settings of every request.
struct pnws_options {
  std::string ca_file;  // PEM bundle that signs the service's certificate; empty: the system's store
  // Bounds every wait of a request (resolve aside: connect, TLS handshake,
  // each read and write) and the whole exchange: a service that is silent,
  // or that trickles, fails the request when it has passed.
  int timeout_ms = 30000;
  std::uint64_t recv_maxlength = 4 * 1024 * 1024;  // largest reply body taken
};
void pnws_set_options(const pnws_options& options);
pnws_options pnws_get_options();

// Stores copies of the values. A null user
// or password keeps the previous one; null addresses and proxy values are
// stored as none.
void pnws_configure(const char* user, const char* password, const char* service_address,
                    const char* registration_address, const char* proxy_host, int proxy_port,
                    const char* proxy_user, const char* proxy_password);
// Forgets every stored value (the password's bytes are wiped).
void pnws_release();
// The stored registration-service address (kept only; no request uses it).
std::string pnws_registration_address();

// A SOAP context for one request (serialising the request envelope and
// reading the reply's), with its own copy of the configuration. Null (and a
// log line) when the service address is not an https address: credentials
// never travel in clear. Free it with pnws_free_context.
soap* pnws_new_context();
void pnws_free_context(soap* context);
// Writes the context's fault text (at most 1023 characters) to the core's
// log as data, whatever the debug level.
void pnws_log_fault(soap* context);

// The user's networks with their members, in the service's order: a new list
// of new p2p_network records (free with p2p_network_list_free). Empty on any
// failure; never null. When the service gave no usable reply (host not
// found, connection refused, no answer within the limit, a certificate that
// is not trusted and why, a reply cut off or that is not HTTP, an HTTP error
// status, a body that is not a SOAP envelope), *unreachable (when given) gets
// the cause in words; it stays empty when the service answered with a SOAP
// fault or with a reply that lists no networks, which only gives the empty
// list.
p2p_list* pnws_get_networks(std::string* unreachable = nullptr);
// The same for a getNetworks reply (HTTP response and envelope) given as
// bytes, read by the same code as a reply off the wire. For the fuzz target
// and tests.
p2p_list* pnws_networks_from_reply(const std::string& reply, std::string* unreachable = nullptr);
// Asks the service to take the user out of the network. Failures are logged.
void pnws_leave_network(std::int64_t network_id, const char* user);
// The member's contact alias into buffer, cut to size - 1 bytes and always
// ended with a zero byte; an empty string when there is none or on failure.
void pnws_get_contact_alias(const char* user, char* buffer, std::size_t size);

// Conversions of one reply item. A network without an id, or a member
// without a user name, cannot be used and gives null (logged); other missing
// fields are read as empty or 0.
p2p_network* pnws_network_from_soap(const pnws::ns2__Network& item);
// Appends the new member to the network's members and sets its back pointer.
p2p_member* pnws_member_from_soap(const pnws::ns2__Member& item, p2p_network* network);
