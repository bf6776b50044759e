// Fuzz target: what a peer sends on a TCP link once it is in service. The
// first byte picks the link's cipher (0 plain, 1 to 4), the second how the
// rest is cut into reads; each read goes through the unframing with the
// partial frame of the reads before, every frame through the keep-alive test
// and the decryption (key 00 01 .. 17 both ways), and what comes out to the
// peer's route into a packet router over the user-space stack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_target.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/router.h"
#include "p2p/util/p2p_time.h"

namespace {

int sendNothing(const uint8_t*, int length, void*) { return length; }
void receiveNothing(void*) { sleep_ms(50); }  // the route's thread only idles

struct Bed {
  p2p_context* context = p2p_new();
  p2p_adapter* adapter = nullptr;
  p2p_router* router = nullptr;
  pproute* route = nullptr;
  p2pconn record;
  Bed() {
    p2p_init(context);
    adapter = p2p_adapter_new();
    p2p_adapter_open(adapter, nullptr, nullptr);
    p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
    router = router_new();
    router_init(router, context);
    // 5.0.0.10 in network order.
    router_add_route(router, "dev1", 0x0A000005u, 0, sendNothing, receiveNothing, &record, &route);
    router_enable_route(route);
    record.context = context;
    record.peer = "dev1";
    record.conn_type = P2P_TCP;
    record.route = route;
  }
  // The record's ciphers for this input, fresh (cipher 2's state runs on).
  void keyFor(int cipher) {
    p2pconn_release_keys(&record);
    record.enc_type = cipher;
    if (cipher == 0) return;
    std::uint8_t key[24];
    for (int i = 0; i < 24; ++i) key[i] = static_cast<std::uint8_t>(i);
    record.recv_engine = cipher_engine_open(&context->engines, cipher, key, sizeof key);
    record.enc_active = record.recv_engine != nullptr;
  }
};

struct Step {
  Bed* bed;
  int cipher;
};

void onPayload(const std::uint8_t* payload, std::size_t length, void* user) {
  auto* step = static_cast<Step*>(user);
  HALVIO_FUZZ_CHECK(length <= P2P_FRAME_PAYLOAD_MAX);
  if (step->cipher != 0 && length > 0) {
    std::vector<std::uint8_t> frame{1, 2, 3};
    if (p2pconn_decrypt(&step->bed->record, payload, length, &frame)) {
      HALVIO_FUZZ_CHECK(!frame.empty() && frame.size() < length);
      if (step->cipher == 3 || step->cipher == 4) HALVIO_FUZZ_CHECK(frame.size() == length - 1);
    } else {
      HALVIO_FUZZ_CHECK(frame.empty());
    }
  }
  p2pconn_deliver(&step->bed->record, payload, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bed bed;  // one stack per process, kept for every input
  if (size < 2) return 0;
  Step step{&bed, data[0] % 5};
  bed.keyFor(step.cipher);
  // Cipher 2 decrypts each frame twice above (check, then delivery): its
  // running state is only fuzzed, not checked, here.
  const std::size_t read_size = 1 + (static_cast<std::size_t>(data[1]) * 13) % P2P_LINK_READ_MAX;
  bed.record.partial.clear();
  for (std::size_t at = 2; at < size; at += read_size) {
    const std::size_t n = size - at < read_size ? size - at : read_size;
    p2p_unframe(bed.record.partial, data + at, n, onPayload, &step);
    HALVIO_FUZZ_CHECK(bed.record.partial.size() < P2P_PARTIAL_MAX);
    HALVIO_FUZZ_CHECK(bed.record.partial.empty() || bed.record.partial[0] == P2P_FRAME_MARKER);
  }
  return 0;
}
