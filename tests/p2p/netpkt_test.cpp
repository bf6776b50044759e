// Frame views: which headers a frame yields, checked against frames built
// from the wire formats.
#include <gtest/gtest.h>

#include <cstring>

#include "frames.h"
#include "p2p/core/netpkt.h"
#include "p2p/util/text_coding.h"

namespace {

using halvio::test::Frame;
using halvio::test::ipv4;
using halvio::test::ipv4Frame;

// The flags say which header pointers must be non-null after parsing. A transport flag is set only
// where ip is too, since a TCP or UDP header is looked for inside a valid IPv4 packet.
struct ParseCase {
  const char* name;
  Frame frame;
  bool eth, ip, tcp, udp;
};

// Takes the frame by value, so the caller's copy keeps its length; parseCases uses one frame both
// whole and cut.
Frame truncated(Frame f, std::size_t size) {
  f.resize(size);
  return f;
}

std::vector<ParseCase> parseCases() {
  const std::uint32_t a = ipv4("5.0.0.2"), b = ipv4("5.1.2.3");
  Frame longOffset = halvio::test::tcpSegment(1, 2);
  longOffset[12] = 0xF0;  // 60-byte header announced in a 20-byte segment
  // 14 bytes of Ethernet header leave 6 for IPv4, which needs at least 20, so only eth is found.
  // Cut to 13 bytes, the frame loses even that.
  Frame twenty = halvio::test::ethernetHeader(0x0800);
  twenty.resize(20, 0);
  return {
      {"20-byte frame with EtherType IPv4", twenty, true, false, false, false},
      {"13 bytes", truncated(twenty, 13), false, false, false, false},
      {"TCP", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 445)), true, true, true, false},
      {"TCP with options", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 445, 6, "x")), true, true, true, false},
      {"UDP", ipv4Frame(a, b, 17, halvio::test::udpDatagram(1, 2, "hi")), true, true, false, true},
      {"total length beyond the frame", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 2), 400), true, false,
       false, false},
      {"IHL below 5", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 2), 0, 4), true, false, false, false},
      {"IHL 0", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 2), 0, 0), true, false, false, false},
      {"IHL beyond the frame", truncated(ipv4Frame(a, b, 6, {}, 60, 15), 40), true, false, false, false},
      {"total length below the header", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 2), 12), true, false,
       false, false},
      {"TCP data offset below 5", ipv4Frame(a, b, 6, halvio::test::tcpSegment(1, 2, 4)), true, true, false,
       false},
      {"TCP data offset past the segment", ipv4Frame(a, b, 6, longOffset), true, true,
       false, false},
      {"TCP shorter than its header", ipv4Frame(a, b, 6, Frame(12, 0)), true, true, false, false},
      {"UDP shorter than its header", ipv4Frame(a, b, 17, Frame(6, 0)), true, true, false, false},
      {"ARP", halvio::test::arpFrame(1, a, b), true, false, false, false},
  };
}

// Each header must fit both the bytes present and the lengths announced by the layer around it.
// With a total length of 400 in a 54-byte frame, ip stays null and the transport step finds
// nothing either.
TEST(Netpkt, ParseFindsOnlyHeadersThatFitTheFrame) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    netpkt* view = netpkt_new();
    netpkt_reset(view, c.frame.data(), static_cast<std::uint32_t>(c.frame.size()));
    netpkt_parse(view);
    // UDP cases need this separate step, because netpkt_parse_all leaves udp null.
    netpkt_parse_transport(view);
    EXPECT_EQ(c.eth, view->eth != nullptr);
    EXPECT_EQ(c.ip, view->ip != nullptr);
    EXPECT_EQ(c.tcp, view->tcp != nullptr);
    EXPECT_EQ(c.udp, view->udp != nullptr);
    if (view->ip) {
      // A bound rather than equality, as Ethernet frames may carry padding after the IP packet.
      // The plain TCP case meets it exactly: 14 + 40 = 54.
      EXPECT_LE(NETPKT_ETH_LEN + view->ip_tlen, c.frame.size());
      // Keeps the payload length, total minus header, from going below zero.
      EXPECT_GE(view->ip_tlen, view->ip_hlen);
      EXPECT_EQ(ipv4("5.0.0.2"), netpkt_ip_src(view));
      EXPECT_EQ(ipv4("5.1.2.3"), netpkt_ip_dst(view));
    }
    if (view->tcp) {
      EXPECT_LE(view->tcp + view->tcp_hlen, c.frame.data() + c.frame.size());
    }
    netpkt_free(view);
  }
}

TEST(Netpkt, ParseAllReadsTheTransportHeaderOfTcpOnly) {
  const Frame tcp = ipv4Frame(1, 2, 6, halvio::test::tcpSegment(1, 2));
  const Frame udp = ipv4Frame(1, 2, 17, halvio::test::udpDatagram(1, 2, "x"));
  netpkt* view = netpkt_new();
  netpkt_reset(view, tcp.data(), static_cast<std::uint32_t>(tcp.size()));
  netpkt_parse_all(view);
  EXPECT_NE(nullptr, view->tcp);
  EXPECT_EQ(20u, view->tcp_hlen);
  netpkt_reset(view, udp.data(), static_cast<std::uint32_t>(udp.size()));
  netpkt_parse_all(view);
  // A non-null ip shows that the frame was accepted, so the null udp below comes from the skipped
  // UDP step and not from a rejected packet.
  EXPECT_NE(nullptr, view->ip);
  EXPECT_EQ(nullptr, view->udp);
  netpkt_free(view);
}

TEST(Netpkt, ArpSenderOnlyForIpv4OverEthernet) {
  const Frame arp = halvio::test::arpFrame(2, ipv4("5.1.2.3"), ipv4("5.0.0.2"));
  netpkt* view = netpkt_new();
  netpkt_reset(view, arp.data(), static_cast<std::uint32_t>(arp.size()));
  netpkt_parse(view);
  std::uint32_t sender = 0;
  ASSERT_TRUE(netpkt_arp_sender(view, &sender));
  EXPECT_EQ(ipv4("5.1.2.3"), sender);

  Frame shortArp = arp;
  // An ARP packet for IPv4 takes 28 bytes after the 14 of Ethernet. The sender's address lies at
  // bytes 28 to 31 of the frame, so a cut at 30 splits it.
  shortArp.resize(30);
  netpkt_reset(view, shortArp.data(), static_cast<std::uint32_t>(shortArp.size()));
  netpkt_parse(view);
  EXPECT_FALSE(netpkt_arp_sender(view, &sender));
  netpkt_free(view);
}

TEST(Netpkt, FromBase64OwnsADecodedCopy) {
  const Frame frame = ipv4Frame(ipv4("5.0.0.2"), ipv4("5.1.2.3"), 17, halvio::test::udpDatagram(7, 9, "abc"));
  const std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  netpkt* view = netpkt_from_base64(text.c_str());
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(view->owned);
  // Must stop the test on a mismatch, or the memcmp below could read past the shorter buffer.
  ASSERT_EQ(frame.size(), view->length);
  EXPECT_EQ(0, std::memcmp(frame.data(), view->buffer, frame.size()));
  netpkt_parse(view);
  netpkt_parse_transport(view);
  EXPECT_NE(nullptr, view->udp);
  netpkt_free(view);

  // In turn: a length that is no multiple of four, a character outside the alphabet, data after
  // padding within a group, and a further group after a padded one.
  for (const char* bad : {"abc", "ab$d", "a=bc", "ab==cd=="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(nullptr, netpkt_from_base64(bad));
  }
  EXPECT_EQ(nullptr, netpkt_from_base64(nullptr));
}

}  // namespace
