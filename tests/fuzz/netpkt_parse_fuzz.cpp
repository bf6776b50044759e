// Fuzz target: the frame views of the packet router (Ethernet, IPv4, TCP and
// UDP headers found in frames that come from peers), and the base64 form of a
// frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_target.h"
#include "p2p/core/netpkt.h"

namespace {

// Every header a view points at lies inside the frame, with sane lengths.
void check(const netpkt* view, const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  if (view->ip) {
    HALVIO_FUZZ_CHECK(view->ip >= data && view->ip + view->ip_tlen <= end);
    HALVIO_FUZZ_CHECK(view->ip_hlen >= 20 && view->ip_tlen >= view->ip_hlen);
  }
  if (view->tcp) HALVIO_FUZZ_CHECK(view->tcp_hlen >= 20 && view->tcp + view->tcp_hlen <= end);
  if (view->udp) HALVIO_FUZZ_CHECK(view->udp + view->udp_hlen <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netpkt* view = netpkt_new();
  netpkt_reset(view, data, static_cast<uint32_t>(size));
  netpkt_parse(view);
  check(view, data, size);
  netpkt_parse_transport(view);
  check(view, data, size);
  netpkt_parse_all(view);
  check(view, data, size);
  uint32_t sender = 0;
  (void)netpkt_arp_sender(view, &sender);
  (void)netpkt_ip_src(view);
  (void)netpkt_ethertype(view);
  netpkt_free(view);

  const std::string text(reinterpret_cast<const char*>(data), size);
  if (netpkt* decoded = netpkt_from_base64(text.c_str())) {
    netpkt_parse_all(decoded);
    check(decoded, decoded->buffer, decoded->length);
    netpkt_free(decoded);
  }
  return 0;
}
