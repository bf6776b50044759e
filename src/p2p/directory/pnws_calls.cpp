#include <cstring>
#include <sstream>

#include "p2p/directory/pnws.h"
#include "p2p/directory/pnws_config.h"
#include "p2p/util/p2p_log.h"
#include "pnwsH.h"

namespace {

// Converts a getNetworks response into the list, logging what it leaves out.
void collect_networks(const pnws::ns1__getNetworksResponse& response, p2p_list* networks) {
  if (response.getNetworksReturn == nullptr) {
    p2p_log("Directory service: no networks in the reply\n");
    return;
  }
  const pnws::ArrayOfNetwork& items = *response.getNetworksReturn;
  for (int i = 0; items.__ptr != nullptr && i < items.__size; ++i) {
    if (items.__ptr[i] == nullptr) {
      p2p_log("Directory service: network %d is null\n", i);
      continue;
    }
    p2p_network* network = pnws_network_from_soap(*items.__ptr[i]);
    if (network != nullptr) list_append(networks, network);
  }
  p2p_logl(P2P_LOG_INFO, "Directory service: %d networks\n", items.__size);
}

}  // namespace

p2p_list* pnws_networks_from_reply(const std::string& reply) {
  p2p_list* networks = list_new();
  soap* context = soap_new();
  if (context == nullptr) return networks;
  soap_set_namespaces(context, namespaces);
  context->recv_maxlength = pnws_get_options().recv_maxlength;
  std::istringstream in(reply);
  context->is = &in;
  pnws::ns1__getNetworksResponse response;
  if (pnws::soap_recv_ns1__getNetworks(context, response) != SOAP_OK) {
    pnws_log_fault(context);
  } else {
    collect_networks(response, networks);
  }
  context->is = nullptr;
  soap_destroy(context);
  soap_end(context);
  soap_free(context);
  return networks;
}

p2p_list* pnws_get_networks(std::string* unreachable) {
  p2p_list* networks = list_new();
  soap* context = pnws_new_context();
  if (context == nullptr) {
    if (unreachable != nullptr) *unreachable = "no https address or no TLS set-up";
    return networks;
  }
  pnws::ns1__getNetworksResponse response;
  if (pnws::soap_call_ns1__getNetworks(context, pnws_context_address(context), "", pnws_context_user(context),
                                       response) != SOAP_OK) {
    pnws_log_fault(context);
    if (unreachable != nullptr) *unreachable = pnws_transport_failure(context);
  } else {
    collect_networks(response, networks);
  }
  pnws_free_context(context);
  return networks;
}

void pnws_leave_network(std::int64_t network_id, const char* user) {
  soap* context = pnws_new_context();
  if (context == nullptr) return;
  pnws::ns1__leaveNetworkResponse response;
  const std::string name = user != nullptr ? user : "";
  if (pnws::soap_call_ns1__leaveNetwork(context, pnws_context_address(context), "", network_id, name, response) != SOAP_OK)
    pnws_log_fault(context);
  pnws_free_context(context);
}

void pnws_get_contact_alias(const char* user, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  soap* context = pnws_new_context();
  if (context == nullptr) return;
  pnws::ns1__getContactResponse response;
  const std::string name = user != nullptr ? user : "";
  if (pnws::soap_call_ns1__getContact(context, pnws_context_address(context), "", name, response) != SOAP_OK) {
    pnws_log_fault(context);
  } else if (response.getContactReturn != nullptr && response.getContactReturn->alias != nullptr) {
    const std::string& alias = *response.getContactReturn->alias;
    const std::size_t n = alias.size() < size - 1 ? alias.size() : size - 1;
    std::memcpy(buffer, alias.data(), n);
    buffer[n] = '\0';
  }
  pnws_free_context(context);
}
