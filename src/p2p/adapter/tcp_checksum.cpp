#include "p2p/adapter/tcp_checksum.h"

#include <lwip/inet_chksum.h>
#include <lwip/ip4_addr.h>
#include <lwip/pbuf.h>
#include <lwip/prot/ip.h>

#include "p2p/core/netpkt.h"

bool tcp_checksum_mark(pbuf* frame) {
  // The stack reads the frame as one buffer only when it is one.
  if (!frame || frame->len != frame->tot_len) return false;
  netpkt view;
  netpkt_reset(&view, static_cast<const std::uint8_t*>(frame->payload), frame->len);
  netpkt_parse(&view);
  // What the stack would refuse or reassemble first stays its own to judge;
  // the stack reads the segment as the IP header's lengths say, as here.
  const std::uint8_t* ip = view.ip;
  if (!ip || (ip[0] >> 4) != 4 || netpkt_ip_proto(&view) != IP_PROTO_TCP) return false;
  if (view.ip_tlen < view.ip_hlen + NETPKT_TCP_LEN || ((ip[6] << 8 | ip[7]) & 0x3FFF) != 0) return false;  // short, or a fragment
  ip4_addr_t source, destination;
  ip4_addr_set_u32(&source, netpkt_ip_src(&view));
  ip4_addr_set_u32(&destination, netpkt_ip_dst(&view));
  // The stack's own sum over the segment, through a view of it.
  pbuf segment{};
  segment.payload = const_cast<std::uint8_t*>(ip + view.ip_hlen);
  segment.len = segment.tot_len = static_cast<u16_t>(view.ip_tlen - view.ip_hlen);
  if (inet_chksum_pseudo(&segment, IP_PROTO_TCP, segment.tot_len, &source, &destination) != 0) return false;
  frame->flags |= HALVIO_PBUF_FLAG_TCP_CHECKED;
  return true;
}
