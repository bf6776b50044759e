#include "p2p/adapter/tcp_checksum.h"

#include <lwip/inet_chksum.h>
#include <lwip/ip4_addr.h>
#include <lwip/pbuf.h>
#include <lwip/prot/ip.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kFrameIpStart = 14;  // after the Ethernet header
constexpr std::size_t kTcpHeaderMin = 20;

std::uint16_t frameU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

bool tcp_checksum_mark(pbuf* frame) {
  // The stack reads the frame as one buffer only when it is one.
  if (!frame || frame->len != frame->tot_len || frame->len < kFrameIpStart + 20) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(frame->payload);
  if (frameU16(bytes + 12) != 0x0800) return false;
  const std::uint8_t* ip = bytes + kFrameIpStart;
  const std::size_t room = frame->len - kFrameIpStart;
  const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  const std::size_t totalLength = frameU16(ip + 2);
  // What the stack would refuse or reassemble first stays its own to judge:
  // the stack reads a segment as the IP header's lengths say, as done here.
  if ((ip[0] >> 4) != 4 || headerLength < 20 || totalLength < headerLength + kTcpHeaderMin || totalLength > room) {
    return false;
  }
  if (ip[9] != IP_PROTO_TCP || (frameU16(ip + 6) & 0x3FFF) != 0) return false;  // not TCP, or a fragment
  ip4_addr_t source, destination;
  std::memcpy(&source.addr, ip + 12, 4);
  std::memcpy(&destination.addr, ip + 16, 4);
  // The stack's own sum over the segment, through a view of it.
  pbuf segment{};
  segment.payload = const_cast<std::uint8_t*>(ip + headerLength);
  segment.len = segment.tot_len = static_cast<u16_t>(totalLength - headerLength);
  if (inet_chksum_pseudo(&segment, IP_PROTO_TCP, segment.tot_len, &source, &destination) != 0) return false;
  frame->flags |= HALVIO_PBUF_FLAG_TCP_CHECKED;
  return true;
}
