// Fuzz target: answers of the peer-network control server as the tunnel core
// reads them. The input is an answer body: it is read as a tunnel-address
// answer and as an event-poll answer whose lines go through the command
// dispatcher (user "alice", tunnel address 5.1.2.3).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "p2p/util/kv.h"

namespace {

void check_command(p2p_context* context, int, p2p_list* fields) {
  // The dispatcher hands on only lines with a connection and a peer whose
  // checked fields hold.
  if (kv_get(fields, "connection") == nullptr || kv_get(fields, "peer") == nullptr) std::abort();
  if (p2p_check_command_fields(context, fields) != nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static p2p_context* context = [] {
    p2p_context* made = p2p_new();
    made->username = "alice";
    made->my_ip = "5.1.2.3";
    made->hooks.on_server_command = check_command;
    return made;
  }();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string ip;
  std::string mask;
  if (p2p_parse_tunnel_address(answer, &ip, &mask)) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 5) std::abort();
    if (inet_pton(AF_INET, mask.c_str(), &address) != 1) std::abort();
  }
  context->stopping = false;
  const int handled = p2p_dispatch_answer(context, answer);
  if (handled < 0 || static_cast<std::size_t>(handled) > size) std::abort();
  return 0;
}
