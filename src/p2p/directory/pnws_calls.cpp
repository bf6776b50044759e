/*
 * Runs the directory operations from request struct to result. A context is made from the stored
 * settings, the request is serialised into an envelope string, the transport posts that string,
 * and the generated receiver parses the reply body into a response struct. The soap context serves
 * only as XML writer and reader over string streams, while HTTP is handled outside it. What a
 * response struct points to belongs to the context, so results are copied out before the context
 * is freed. A failed exchange is logged and ends as an empty result.
 */
#include <cstring>
#include <sstream>

#include "p2p/directory/pnws.h"
#include "p2p/directory/pnws_config.h"
#include "p2p/directory/pnws_transport.h"
#include "p2p/util/p2p_log.h"
#include "pnwsH.h"

namespace {

// Converts a getNetworks response into the list, logging what it leaves out.
void collect_networks(const pnws::ns1__getNetworksResponse& response, p2p_list* networks) {
  // A missing return element is told apart from an empty array: the latter goes on and logs 0
  // networks.
  if (response.getNetworksReturn == nullptr) {
    p2p_log("Directory service: no networks in the reply\n");
    return;
  }
  const pnws::ArrayOfNetwork& items = *response.getNetworksReturn;
  // The pointer is tested along with the index, so an array that has a size but no storage gives
  // no turns.
  for (int i = 0; items.__ptr != nullptr && i < items.__size; ++i) {
    if (items.__ptr[i] == nullptr) {
      p2p_log("Directory service: network %d is null\n", i);
      continue;
    }
    p2p_network* network = pnws_network_from_soap(*items.__ptr[i]);
    if (network != nullptr) list_append(networks, network);
  }
  // Counts the array's entries, not the list's: with 3 entries, one null and one without an id, it
  // logs 3 while the list gains 1.
  p2p_logl(P2P_LOG_INFO, "Directory service: %d networks\n", items.__size);
}

// The request envelope of one operation, as the generated stub writes it
// (RPC/encoded, every element with its xsi:type); empty when it cannot be
// written (logged).
template <class Request, class Serialize, class Put>
std::string envelope_of(soap* context, const Request& request, Serialize serialize, Put put, const char* tag) {
  std::ostringstream out;
  soap_begin(context);
  context->encodingStyle = "";  // SOAP encoding
  soap_serializeheader(context);
  // First of two passes over the request: it marks the pointers it reaches, so that put can write
  // data referenced more than once in the form SOAP encoding asks for. It has to come after
  // soap_begin, which resets the context's state for a new message.
  serialize(context, &request);
  context->os = &out;
  // The chain stops at the first step that fails and the error stays in the context for
  // pnws_log_fault. Text already written to the stream is then dropped, as the caller gets an
  // empty string.
  const bool written = soap_begin_send(context) == SOAP_OK && soap_envelope_begin_out(context) == SOAP_OK &&
                       soap_putheader(context) == SOAP_OK && soap_body_begin_out(context) == SOAP_OK &&
                       put(context, &request, tag, "") == SOAP_OK && soap_body_end_out(context) == SOAP_OK &&
                       soap_envelope_end_out(context) == SOAP_OK && soap_end_send(context) == SOAP_OK;
  // The stream is local but the context lives on, so the pointer must not outlast this function.
  context->os = nullptr;
  if (!written) {
    pnws_log_fault(context);
    return std::string();
  }
  return out.str();
}

// A fault is kept apart from a failure because it proves that the service was reached:
// pnws_get_networks reports a cause for kFailed only.
enum class Outcome { kReply, kFault, kFailed };

// The runtime's codes of a reply that carried a SOAP fault (by its code:
// the client's, the server's, any other).
bool is_fault(int result) { return result == SOAP_FAULT || result == SOAP_CLI_FAULT || result == SOAP_SVR_FAULT; }

// Posts the envelope and reads the reply's envelope with recv (the
// generated receiver of the operation). kReply: recv read a reply; kFault:
// the service answered with a SOAP fault (logged); kFailed: no usable reply,
// with the cause in *why (logged).
template <class Recv>
Outcome exchange(soap* context, const std::string& envelope, Recv recv, std::string* why) {
  const pnws_config& config = pnws_context_config(context);
  // An empty envelope means envelope_of failed. The made-up reply with its failure set then takes
  // the same path as a transport error, and nothing is posted.
  pnws_reply reply = envelope.empty() ? pnws_reply{-1, "", "the request could not be written"}
                                      : pnws_post(config, pnws_context_options(context), envelope);
  if (!reply.failure.empty()) {
    *why = reply.failure;
    p2p_log("Directory service at %s: %s\n", config.service_address.text.c_str(), why->c_str());
    return Outcome::kFailed;
  }
  // The body is the envelope alone: the HTTP framing is the client's.
  std::istringstream in(reply.body);
  context->is = &in;
  soap_set_imode(context, SOAP_ENC_XML);
  const int result = recv(context);
  context->is = nullptr;
  // Parse result and HTTP status must both be good. A fault envelope with status 500 gives kFault
  // below, the same envelope with 503 gives kFailed and "answered HTTP 503", and a web page with
  // 200 fails to parse and gives kFailed.
  if (result == SOAP_OK && reply.status == 200) return Outcome::kReply;
  // A SOAP fault comes with 200 or 500; any other status says the request
  // itself was refused, whatever its body holds.
  if (is_fault(result) && (reply.status == 200 || reply.status == 500)) {
    pnws_log_fault(context);
    return Outcome::kFault;
  }
  if (reply.status == 401) {
    *why = "refused the credentials (HTTP 401)";
  } else if (reply.status != 200) {
    *why = "answered HTTP " + std::to_string(reply.status);
  } else {
    // With status 200 the parser is what refused the body, so its own text is logged besides the
    // general cause.
    pnws_log_fault(context);
    *why = reply.body.empty() ? "answered with an empty reply" : "answered with a reply that is not a directory reply";
  }
  p2p_log("Directory service at %s: %s\n", config.service_address.text.c_str(), why->c_str());
  return Outcome::kFailed;
}

}  // namespace

// Follows the same steps as exchange, but on given bytes. Its context comes straight from soap_new
// and carries no call state, so the pnws_context_* accessors must not be used on it and it is
// freed by hand below.
p2p_list* pnws_networks_from_reply(const std::string& bytes, std::string* unreachable) {
  p2p_list* networks = list_new();
  soap* context = soap_new();
  if (context == nullptr) return networks;
  soap_set_namespaces(context, namespaces);
  const pnws_options options = pnws_get_options();
  context->recv_maxlength = options.recv_maxlength;
  const pnws_reply reply = pnws_read_reply(bytes, options);
  std::string why = reply.failure;
  if (why.empty()) {
    std::istringstream in(reply.body);
    context->is = &in;
    soap_set_imode(context, SOAP_ENC_XML);
    pnws::ns1__getNetworksResponse response;
    const int result = pnws::soap_recv_ns1__getNetworks(context, response);
    context->is = nullptr;
    if (result == SOAP_OK && reply.status == 200) {
      // Must happen inside this block, while the response and the context that owns its data are
      // both alive.
      collect_networks(response, networks);
    } else if (!is_fault(result) || (reply.status != 200 && reply.status != 500)) {
      // A SOAP fault with status 200 or 500 does not get here, so it leaves the cause empty.
      why = reply.status != 200 ? "answered HTTP " + std::to_string(reply.status) : "not a directory reply";
    }
    if (result != SOAP_OK) pnws_log_fault(context);
  }
  // Assigned on success too, which clears old text in the caller's string.
  if (unreachable != nullptr) *unreachable = why;
  soap_destroy(context);
  soap_end(context);
  soap_free(context);
  return networks;
}

p2p_list* pnws_get_networks(std::string* unreachable) {
  p2p_list* networks = list_new();
  soap* context = pnws_new_context();
  if (context == nullptr) {
    if (unreachable != nullptr) *unreachable = "no https address (nothing was sent)";
    return networks;
  }
  pnws::ns1__getNetworks request;
  request.in0 = pnws_context_user(context);
  const std::string envelope =
      envelope_of(context, request, pnws::soap_serialize_ns1__getNetworks, pnws::soap_put_ns1__getNetworks,
                  "ns1:getNetworks");
  pnws::ns1__getNetworksResponse response;
  std::string why;
  const Outcome outcome = exchange(
      context, envelope, [&response](soap* c) { return pnws::soap_recv_ns1__getNetworks(c, response); }, &why);
  // Has to run before pnws_free_context, which releases what the response points to.
  if (outcome == Outcome::kReply) collect_networks(response, networks);
  // Not touched on a reply or a fault, so a caller that tests for an empty string must pass one in
  // empty.
  if (outcome == Outcome::kFailed && unreachable != nullptr) *unreachable = why;
  pnws_free_context(context);
  return networks;
}

void pnws_leave_network(std::int64_t network_id, const char* user) {
  soap* context = pnws_new_context();
  if (context == nullptr) return;
  pnws::ns1__leaveNetwork request;
  request.in0 = network_id;
  // The user comes from the caller, not from the stored configuration as in pnws_get_networks.
  // Null is sent as an empty name.
  request.in1 = user != nullptr ? user : "";
  const std::string envelope = envelope_of(context, request, pnws::soap_serialize_ns1__leaveNetwork,
                                           pnws::soap_put_ns1__leaveNetwork, "ns1:leaveNetwork");
  pnws::ns1__leaveNetworkResponse response;
  std::string why;
  // The outcome is dropped: exchange has already logged a failure, and the caller is not told of
  // it.
  exchange(
      context, envelope, [&response](soap* c) { return pnws::soap_recv_ns1__leaveNetwork(c, response); }, &why);
  pnws_free_context(context);
}

void pnws_get_contact_alias(const char* user, char* buffer, std::size_t size) {
  // Without this check, size - 1 below would wrap around for a size of 0.
  if (buffer == nullptr || size == 0) return;
  // Set first, so that each later return without an alias leaves an empty string.
  buffer[0] = '\0';
  soap* context = pnws_new_context();
  if (context == nullptr) return;
  pnws::ns1__getContact request;
  request.in0 = user != nullptr ? user : "";
  const std::string envelope = envelope_of(context, request, pnws::soap_serialize_ns1__getContact,
                                           pnws::soap_put_ns1__getContact, "ns1:getContact");
  pnws::ns1__getContactResponse response;
  std::string why;
  const Outcome outcome = exchange(
      context, envelope, [&response](soap* c) { return pnws::soap_recv_ns1__getContact(c, response); }, &why);
  if (outcome == Outcome::kReply && response.getContactReturn != nullptr &&
      response.getContactReturn->alias != nullptr) {
    const std::string& alias = *response.getContactReturn->alias;
    // One byte is kept for the ending zero: with size 8, an alias of 10 bytes is cut to 7 and the
    // zero goes to buffer[7].
    const std::size_t n = alias.size() < size - 1 ? alias.size() : size - 1;
    std::memcpy(buffer, alias.data(), n);
    buffer[n] = '\0';
  }
  pnws_free_context(context);
}
