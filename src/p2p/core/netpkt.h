#pragma once

#include <cstdint>

// A view on one Ethernet frame that finds its Ethernet, IPv4, TCP and UDP
// headers without copying it. The view points into the caller's buffer
// (reset with netpkt_reset) and stays valid as long as that buffer; only a
// view made by netpkt_from_base64 owns its buffer.
//
// Every check is against the bytes present: a header that is short, names a
// header length below the minimum, or announces more bytes than the frame
// holds gives no view, so a parsed view never points past the frame.

constexpr std::uint32_t NETPKT_ETH_LEN = 14;
constexpr std::uint32_t NETPKT_ETH_IP_LEN = 34;
constexpr std::uint32_t NETPKT_TCP_LEN = 20;
constexpr std::uint32_t NETPKT_UDP_LEN = 8;

struct netpkt {
  const std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  bool owned = false;
  const std::uint8_t* eth = nullptr;
  const std::uint8_t* ip = nullptr;
  std::uint32_t ip_hlen = 0;
  std::uint32_t ip_tlen = 0;
  const std::uint8_t* tcp = nullptr;
  std::uint32_t tcp_hlen = 0;
  const std::uint8_t* udp = nullptr;
  std::uint32_t udp_hlen = 0;
};

// A new view with every field zero.
netpkt* netpkt_new();
// Points the view at a frame (not owned) and clears every header view. A view
// that owned its buffer frees it first.
void netpkt_reset(netpkt* view, const std::uint8_t* frame, std::uint32_t length);
// Ethernet view when the frame has 14 bytes or more; IPv4 view when the
// EtherType is 0x0800, the frame has 34 bytes or more, the IHL is 5 or more,
// the total length is at least the header length, and the bytes from the
// IPv4 header to the end of the frame hold both.
void netpkt_parse(netpkt* view);
// With an IPv4 view: the TCP view (protocol 6) when the IPv4 payload is at
// least 20 bytes and the data offset is 5 or more and fits in it; the UDP view
// (protocol 17) when the payload is at least 8 bytes.
void netpkt_parse_transport(netpkt* view);
// netpkt_parse, then the transport header for TCP only.
void netpkt_parse_all(netpkt* view);
// Decodes base64 text into a new owned buffer and returns a view on it (not
// parsed); null when the text is null or not base64.
netpkt* netpkt_from_base64(const char* text);
// Frees the view and, when owned, its buffer. Null is ignored.
void netpkt_free(netpkt* view);

// Fields of a parsed view. Addresses are in network order as they stand in
// the header.
std::uint16_t netpkt_ethertype(const netpkt* view);  // 0 without an Ethernet view
std::uint32_t netpkt_ip_src(const netpkt* view);     // 0 without an IPv4 view
std::uint32_t netpkt_ip_dst(const netpkt* view);
std::uint8_t netpkt_ip_proto(const netpkt* view);
// The sender protocol address of an ARP frame for IPv4 over Ethernet (28-byte
// body after the Ethernet header); false for anything else.
bool netpkt_arp_sender(const netpkt* view, std::uint32_t* address);
