/*
 * Reduces each frame to a small summary, then for each pure acknowledgement looks forward to the
 * next one of the same flow, which alone decides whether the earlier frame is redundant. Nothing
 * is kept between calls, so frames of separate batches are never compared.
 */
#include "p2p/core/ack_thinning.h"

#include <cstring>

namespace {

constexpr std::size_t kEth = 14;

struct PureAck {
  std::uint8_t flow[12];  // source and destination address, ports
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool pureAck(const std::uint8_t* f, std::size_t length, PureAck* out) {
  if (length < kEth + 20 + 20 || f[12] != 0x08 || f[13] != 0x00) return false;
  const std::uint8_t* ip = f + kEth;
  if (ip[0] != 0x45 || ip[9] != 6) return false;  // IPv4 without options, TCP
  // The mask leaves out the don't-fragment bit (0x40), so ordinary unfragmented packets pass.
  if ((ip[6] & 0x3F) != 0 || ip[7] != 0) return false;  // a fragment, or more to come
  const std::size_t total = static_cast<std::size_t>(ip[2] << 8 | ip[3]);
  // Only the IP length must be 40; a frame padded to 60 bytes still qualifies.
  if (total != 40 || length < kEth + total) return false;  // 20 + 20: no options, no data
  const std::uint8_t* tcp = ip + 20;
  if ((tcp[12] >> 4) != 5 || tcp[13] != 0x10) return false;  // ACK alone
  std::memcpy(out->flow, ip + 12, 8);
  std::memcpy(out->flow + 8, tcp, 4);
  out->seq = be32(tcp + 4);
  out->ack = be32(tcp + 8);
  return true;
}

}  // namespace

int ack_thinning_mark(const std::uint8_t* const* frames, const std::size_t* lengths, int count, bool* superseded) {
  constexpr int kMost = 256;
  PureAck acks[kMost];
  bool pure[kMost];
  int marked = 0;
  // Runs over the full count before the cap below, so entries past the cap read false.
  for (int i = 0; i < count; ++i) superseded[i] = false;
  if (count > kMost) count = kMost;  // the rest are left as they are
  for (int i = 0; i < count; ++i) pure[i] = pureAck(frames[i], lengths[i], &acks[i]);
  for (int i = 0; i < count; ++i) {
    if (!pure[i]) continue;
    for (int j = i + 1; j < count; ++j) {
      if (!pure[j] || std::memcmp(acks[i].flow, acks[j].flow, sizeof acks[i].flow) != 0) continue;
      // The signed difference survives the 32-bit wrap: from 0xFFFFFFF0 to 0x10 it is +32, hence
      // newer.
      if (acks[j].seq == acks[i].seq && static_cast<std::int32_t>(acks[j].ack - acks[i].ack) > 0) {
        superseded[i] = true;
        ++marked;
      }
      break;  // the next acknowledgement of this connection decides
    }
  }
  return marked;
}
