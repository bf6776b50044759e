// Fuzz target: a reply of the directory web service to getNetworks (HTTP
// response and SOAP envelope), read exactly as off the wire (the HTTP client
// reads the reply whole, the SOAP runtime its envelope) and converted into
// network and member records.
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_target.h"
#include "p2p/directory/pnws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  std::string failure;
  p2p_list* networks = pnws_networks_from_reply(reply, &failure);
  HALVIO_FUZZ_CHECK(networks != nullptr);
  // A reply that was not whole, or not one of the service, gives nothing.
  HALVIO_FUZZ_CHECK(failure.empty() || networks->head == nullptr);
  for (p2p_list_node* node = networks->head; node != nullptr; node = node->next) {
    auto* network = static_cast<p2p_network*>(node->data);
    HALVIO_FUZZ_CHECK(network != nullptr && network->kind == 0 && network->flags == 0);
    HALVIO_FUZZ_CHECK(network->name.size() <= size);
    for (p2p_list_node* m = network->members->head; m != nullptr; m = m->next) {
      auto* member = static_cast<p2p_member*>(m->data);
      // Every member kept can be named, and belongs to the network that lists it.
      HALVIO_FUZZ_CHECK(member->network == network && !member->username.empty());
      HALVIO_FUZZ_CHECK(member->username.size() <= size);
    }
  }
  p2p_network_list_free(networks);
  return 0;
}
