// Acknowledgement thinning of the router's read batches: which frames a later
// one of the batch makes redundant, on frames written from the wire formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frames.h"
#include "p2p/core/ack_thinning.h"

namespace {

using halvio::test::Frame;
using halvio::test::ipv4;
using halvio::test::ipv4Frame;
using halvio::test::tcpSegment;

// Checks which frames of a read batch ack_thinning_mark reports as redundant. A test describes its
// frames as Segment values, thinningFrame turns each into a whole Ethernet frame, patching
// sequence and acknowledgement numbers in with setWord, most significant byte first, and
// superseded runs the marker over the batch and hands back its marks. One test compares these with
// a table of expected marks, another mixes in frames that are not TCP, and the last calls the
// marker directly because its batch of 300 exceeds the room in superseded.
void setWord(Frame& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

struct Segment {
  std::uint32_t seq = 100;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t sourcePort = 40000;
  std::uint8_t dataOffset = 5;  // 6: four bytes of options (a selective acknowledgement's room)
  std::string data;
  bool fragment = false;
};

// Our stack's segment from 5.0.0.2 to 5.1.2.3:445 (Ethernet, IPv4, TCP).
Frame thinningFrame(const Segment& s) {
  // The TCP fields are patched before the segment is wrapped, so their offsets count from the TCP
  // header: 4 is the sequence number, 8 the acknowledgement number and 13 the flags.
  Frame tcp = tcpSegment(s.sourcePort, 445, s.dataOffset, s.data);
  setWord(tcp, 4, s.seq);
  setWord(tcp, 8, s.ack);
  tcp[13] = s.flags;
  Frame f = ipv4Frame(ipv4("5.0.0.2"), ipv4("5.1.2.3"), 6, tcp);
  // Counted from the start of the frame: 14 bytes of Ethernet header, then byte 6 of the IPv4
  // header, whose upper bits are the fragment flags.
  if (s.fragment) f[14 + 6] |= 0x20;  // more fragments
  return f;
}

std::vector<bool> superseded(const std::vector<Frame>& batch) {
  std::vector<const std::uint8_t*> frames;
  std::vector<std::size_t> lengths;
  for (const Frame& f : batch) {
    frames.push_back(f.data());
    lengths.push_back(f.size());
  }
  // Room for 64 marks, so a batch passed to this helper must not be longer.
  bool marks[64] = {};
  const int count = ack_thinning_mark(frames.data(), lengths.data(), static_cast<int>(batch.size()), marks);
  std::vector<bool> out(marks, marks + batch.size());
  int marked = 0;
  for (bool m : out) marked += m ? 1 : 0;
  // The returned count has to agree with the marks, which every caller of this helper thereby
  // checks too.
  EXPECT_EQ(marked, count);
  return out;
}

struct ThinningCase {
  const char* what;
  std::vector<Segment> batch;
  std::vector<bool> expected;
};

TEST(AckThinning, OnlyAPureAcknowledgementThatALaterOneOfItsConnectionAdvancesIsLeftOut) {
  Segment a1, a2, a3;
  a1.ack = 1000;
  a2.ack = 3720;
  a3.ack = 6440;
  Segment dup = a1;  // the same number again: the sender counts these
  Segment otherPort = a2;
  otherPort.sourcePort = 40001;
  Segment withData = a2;
  withData.data = "request";
  Segment afterData = a3;
  // "request" is seven bytes long, so the next sequence number is 100 + 7 = 107.
  afterData.seq = 107;  // after the seven bytes sent
  Segment withOptions = a2;
  withOptions.dataOffset = 6;
  Segment fin = a2;
  fin.flags = 0x11;
  Segment push = a2;
  push.flags = 0x18;
  Segment fragment = a1;
  fragment.fragment = true;
  Segment wrapped = a1, pastWrap = a1;
  wrapped.ack = 0xFFFFFF00u;
  // Seen modulo 2^32 this is 0x500, or 1280, ahead of 0xFFFFFF00, although it is the smaller
  // number when compared as plain integers.
  pastWrap.ack = 0x00000400u;
  Segment behind = a1;  // an older number after a newer one
  behind.ack = 500;

  const std::vector<ThinningCase> cases = {
      {"three in a row: all but the last", {a1, a2, a3}, {true, true, false}},
      {"one alone", {a1}, {false}},
      {"a duplicate stays", {a1, dup}, {false, false}},
      {"another connection does not count", {a1, otherPort}, {false, false}},
      {"interleaved connections each keep their last", {a1, otherPort, a3}, {true, false, false}},
      {"a segment with data is never left out", {withData, a3}, {false, false}},
      {"data between: the sequence moved, both stay", {a1, withData, afterData}, {false, false, false}},
      {"options (selective acknowledgements) stay", {withOptions, a3}, {false, false}},
      {"a FIN stays", {fin, a3}, {false, false}},
      {"PSH with the ACK stays", {push, a3}, {false, false}},
      {"a fragment stays", {fragment, a3}, {false, false}},
      {"numbers across the wrap advance", {wrapped, pastWrap}, {true, false}},
      {"a later but lower number decides nothing", {a1, behind}, {false, false}},
  };
  for (const ThinningCase& c : cases) {
    std::vector<Frame> batch;
    for (const Segment& s : c.batch) batch.push_back(thinningFrame(s));
    EXPECT_EQ(c.expected, superseded(batch)) << c.what;
  }
}

TEST(AckThinning, FramesThatAreNotTcpOverIpv4AreLeftAlone) {
  Segment a;
  a.ack = 1000;
  Frame arp = halvio::test::arpFrame(1, ipv4("5.0.0.2"), ipv4("5.1.2.3"));
  Frame udp = ipv4Frame(ipv4("5.0.0.2"), ipv4("5.1.2.3"), 17, halvio::test::udpDatagram(1, 2, "x"));
  // Twenty bytes hold the 14-byte Ethernet header but not a full IPv4 header after it, so the
  // marker must go by the length it is given.
  Frame shortFrame(20, 0);
  EXPECT_EQ((std::vector<bool>{false, false, false, false}), superseded({arp, udp, shortFrame, thinningFrame(a)}));
}

}  // namespace

namespace {

// A batch longer than the marker looks at: every mark is written, those past
// its reach say "keep".
TEST(AckThinning, EveryMarkOfALongBatchIsWritten) {
  constexpr int kCount = 300;
  std::vector<Frame> batch;
  for (int i = 0; i < kCount; ++i) {
    Segment s;
    s.ack = 1000 + static_cast<std::uint32_t>(i);
    batch.push_back(thinningFrame(s));
  }
  std::vector<const std::uint8_t*> frames;
  std::vector<std::size_t> lengths;
  for (const Frame& f : batch) {
    frames.push_back(f.data());
    lengths.push_back(f.size());
  }
  bool marks[kCount];
  // Starting from true makes an entry the marker skipped show up as a failure below.
  std::fill(marks, marks + kCount, true);
  const int count = ack_thinning_mark(frames.data(), lengths.data(), kCount, marks);
  EXPECT_GT(count, 0);
  EXPECT_FALSE(marks[kCount - 1]);
  for (int i = 256; i < kCount; ++i) EXPECT_FALSE(marks[i]) << i;
}

}  // namespace
