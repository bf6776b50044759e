// Fuzz target: the packet router's frame intake. The first byte chooses the
// way: frames from a peer (router_route_incoming, which hands what passes its
// checks to the user-space stack, the adapter checking a TCP segment's
// checksum on the way) or frames from the stack (routed by
// router_route_outgoing to the routes).
//
// The stack keeps state across inputs, frames included: the parts of an IPv4
// datagram wait for the rest for up to the stack's reassembly time, so leak
// checks (libFuzzer's after an input, LeakSanitizer's at exit) run while the
// stack still holds them.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_target.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/router.h"

namespace {

int sendNothing(const uint8_t*, int length, void*) { return length; }
void receiveNothing(void*) {}

struct Bed {
  p2p_adapter* adapter = nullptr;
  p2p_router* router = nullptr;
  pproute* peer = nullptr;
  pproute* other = nullptr;
  Bed() {
    adapter = p2p_adapter_new();
    p2p_adapter_open(adapter, nullptr, nullptr);
    p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
    router = router_new();
    router_init(router, nullptr);
    // 5.1.2.3 and 5.1.2.4 in network order.
    router_add_route(router, "peer", 0x03020105u, 0, sendNothing, receiveNothing, nullptr, &peer);
    router_add_route(router, "other", 0x04020105u, 0, sendNothing, receiveNothing, nullptr, &other);
    router_enable_route(peer);
    router_enable_route(other);
  }
};

}  // namespace

// The stack chains the parts of a datagram through a pointer it writes over
// each part's IPv4 header, 14 bytes into the frame and so off the 8-byte
// boundaries LeakSanitizer looks at by default: every part after the first
// looked lost while the stack held it. Unaligned words count as pointers here.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bed bed;  // one stack per process, kept for every input
  if (size < 1) return 0;
  const uint8_t way = data[0];
  const uint8_t* frame = data + 1;
  const int length = static_cast<int>(size - 1);
  if (way & 1) {
    router_route_incoming((way & 2) ? bed.other : bed.peer, frame, length);
  } else {
    netpkt* view = netpkt_new();
    netpkt_reset(view, frame, static_cast<uint32_t>(length));
    router_route_outgoing(bed.router, (way & 2) ? "PEER" : nullptr, view);
    netpkt_free(view);
  }
  return 0;
}
