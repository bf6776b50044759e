/*
 * Describes an Ethernet frame by pointers into its buffer, without copying it. Reset attaches a
 * frame, parsing finds the Ethernet and IPv4 headers, and transport parsing builds on that result
 * to find TCP or UDP. A header that is not accepted stays null, which later steps and accessors
 * treat as absent. A frame attached by reset is borrowed and must outlive its use through the
 * view.
 */
#include "p2p/core/netpkt.h"

#include <cstring>
#include <string>

namespace {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void clearHeaders(netpkt* view) {
  view->eth = nullptr;
  view->ip = nullptr;
  view->ip_hlen = view->ip_tlen = 0;
  view->tcp = nullptr;
  view->tcp_hlen = 0;
  view->udp = nullptr;
  view->udp_hlen = 0;
}

// A borrowed buffer is only forgotten; one made by netpkt_from_base64 is deleted.
void releaseBuffer(netpkt* view) {
  if (view->owned) delete[] view->buffer;
  view->buffer = nullptr;
  view->owned = false;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict apart from trailing line ends: the remaining length must be a multiple of 4, and a space
// or line break inside the text fails.
bool base64Decode(const char* text, std::string& out) {
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  if (length % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < length; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' has no value
      // and the text is refused.
      if (c == '=' && i + 4 == length && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits: "TWE=" gives 19, 22, 4, 0, so 0x4D6100, and one pad drops
    // the last byte, leaving "Ma".
    const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

}  // namespace

netpkt* netpkt_new() { return new netpkt(); }

void netpkt_reset(netpkt* view, const std::uint8_t* frame, std::uint32_t length) {
  // Must come before the new pointer is stored, or an owned buffer would leak; it also marks the
  // new frame as borrowed.
  releaseBuffer(view);
  view->buffer = frame;
  view->length = length;
  clearHeaders(view);
}

void netpkt_parse(netpkt* view) {
  clearHeaders(view);
  if (!view->buffer || view->length < NETPKT_ETH_LEN) return;
  view->eth = view->buffer;
  // Returning here keeps eth set, so the Ethernet type of a non-IPv4 frame can still be read.
  if (be16(view->buffer + 12) != 0x0800 || view->length < NETPKT_ETH_IP_LEN) return;
  const std::uint8_t* ip = view->buffer + NETPKT_ETH_LEN;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::uint32_t headerLength = 4u * (ip[0] & 0x0F);
  const std::uint32_t totalLength = be16(ip + 2);
  const std::uint32_t present = view->length - NETPKT_ETH_LEN;
  // Bytes beyond the IP length are allowed: a 60-byte frame holds 46 after Ethernet and may carry
  // a 40-byte packet. Requiring the total to cover the header keeps the later subtractions from
  // wrapping.
  if (headerLength < 20 || totalLength < headerLength || present < headerLength || present < totalLength) return;
  view->ip = ip;
  view->ip_hlen = headerLength;
  view->ip_tlen = totalLength;
}

void netpkt_parse_transport(netpkt* view) {
  view->tcp = view->udp = nullptr;
  view->tcp_hlen = view->udp_hlen = 0;
  if (!view->ip) return;
  const std::uint8_t* payload = view->ip + view->ip_hlen;
  const std::uint32_t after = view->length - NETPKT_ETH_LEN - view->ip_hlen;
  const std::uint32_t announced = view->ip_tlen - view->ip_hlen;
  if (after < announced) return;
  if (view->ip[9] == 6) {
    if (announced < NETPKT_TCP_LEN) return;
    const std::uint32_t dataOffset = 4u * (payload[12] >> 4);
    // Checked against the length IP announces, not the frame's, so Ethernet padding is never taken
    // for TCP options.
    if (dataOffset < NETPKT_TCP_LEN || dataOffset > announced) return;
    view->tcp = payload;
    view->tcp_hlen = dataOffset;
  } else if (view->ip[9] == 17) {
    if (announced < NETPKT_UDP_LEN) return;
    view->udp = payload;
    view->udp_hlen = NETPKT_UDP_LEN;
  }
}

void netpkt_parse_all(netpkt* view) {
  netpkt_parse(view);
  // Only TCP goes further here; for UDP the caller runs netpkt_parse_transport itself.
  if (view->ip && view->ip[9] == 6) netpkt_parse_transport(view);
}

netpkt* netpkt_from_base64(const char* text) {
  if (!text) return nullptr;
  std::string bytes;
  if (!base64Decode(text, bytes) || bytes.size() > 0xFFFFFFFFu) return nullptr;
  // Empty text gives a view of length 0, not null.
  auto* buffer = new std::uint8_t[bytes.size() ? bytes.size() : 1];
  std::memcpy(buffer, bytes.data(), bytes.size());
  netpkt* view = netpkt_new();
  view->buffer = buffer;
  view->length = static_cast<std::uint32_t>(bytes.size());
  view->owned = true;
  return view;
}

void netpkt_free(netpkt* view) {
  if (!view) return;
  releaseBuffer(view);
  delete view;
}

std::uint16_t netpkt_ethertype(const netpkt* view) { return view->eth ? be16(view->eth + 12) : 0; }

// The four bytes are copied unchanged, so the value stays in network byte order; 0 means no IPv4
// header was found. Copying also avoids an unaligned read.
std::uint32_t netpkt_ip_src(const netpkt* view) {
  std::uint32_t a = 0;
  if (view->ip) std::memcpy(&a, view->ip + 12, 4);
  return a;
}

std::uint32_t netpkt_ip_dst(const netpkt* view) {
  std::uint32_t a = 0;
  if (view->ip) std::memcpy(&a, view->ip + 16, 4);
  return a;
}

std::uint8_t netpkt_ip_proto(const netpkt* view) { return view->ip ? view->ip[9] : 0; }

bool netpkt_arp_sender(const netpkt* view, std::uint32_t* address) {
  // Needs eth from netpkt_parse and 14 + 28 = 42 bytes. On false, address is left untouched.
  if (!view->eth || netpkt_ethertype(view) != 0x0806 || view->length < NETPKT_ETH_LEN + 28) return false;
  const std::uint8_t* arp = view->buffer + NETPKT_ETH_LEN;
  // Ethernet hardware (1), IPv4 protocol (0x0800), address lengths 6 and 4.
  if (be16(arp) != 1 || be16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4) return false;
  // The sender's IPv4 address follows 8 fixed bytes and the 6-byte hardware address, hence offset
  // 14.
  std::memcpy(address, arp + 14, 4);
  return true;
}
