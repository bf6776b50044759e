// TCP checksums of frames from peers, checked before the frames enter the
// stack: which frames are marked as checked, and that the stack still drops a
// segment whose checksum is wrong.
#include "p2p/adapter/tcp_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adapter_test_support.h"
#include "p2p/adapter/p2p_adapter.h"

namespace {

using halvio::test::Frame;
using halvio::test::ipv4;
using halvio::test::writeStackFrame;

constexpr std::size_t kIp = 14;  // the IPv4 header's place in a frame

Frame segmentFrame(std::uint16_t sourcePort, const std::string& data = "", const Frame& options = {}) {
  Frame payload = options;
  const Frame segment = halvio::test::tcpSegment(sourcePort, 9, 5, data);
  payload.insert(payload.end(), segment.begin(), segment.end());
  Frame f = halvio::test::ipv4Frame(ipv4("5.1.2.3"), ipv4("5.0.0.2"), 6, payload, 0,
                                    static_cast<std::uint8_t>(5 + options.size() / 4));
  halvio::test::setTcpChecksum(f);
  return f;
}

// Whether the check marks a frame holding these bytes.
bool marks(const Frame& bytes) {
  p2p_adapter_frame* frame = p2p_adapter_frame_new(bytes.size());
  EXPECT_NE(nullptr, frame);
  if (!frame) return false;
  std::copy(bytes.begin(), bytes.end(), p2p_adapter_frame_bytes(frame));
  const bool marked = tcp_checksum_mark(reinterpret_cast<pbuf*>(frame));
  p2p_adapter_frame_free(frame);
  return marked;
}

struct MarkCase {
  const char* name;
  Frame frame;
  bool marked;
};

Frame changed(Frame f, const std::function<void(Frame&)>& change) {
  change(f);
  return f;
}

TEST(TcpChecksum, OnlyAnUnfragmentedSegmentWithItsRightChecksumIsMarked) {
  const Frame plain = segmentFrame(40000, "abcdef");
  const std::vector<MarkCase> cases = {
      {"data of even length", plain, true},
      {"data of odd length", segmentFrame(40000, "abcde"), true},
      {"no data", segmentFrame(40000), true},
      {"IP options before the segment", segmentFrame(40000, "abc", {1, 1, 1, 0}), true},
      {"Ethernet padding after the datagram", changed(plain, [](Frame& f) { f.insert(f.end(), 12, 0); }), true},
      {"a bit of the data flipped", changed(plain, [](Frame& f) { f.back() ^= 0x10; }), false},
      {"another source address", changed(plain, [](Frame& f) { f[kIp + 15] ^= 1; }), false},
      {"more fragments follow", changed(plain, [](Frame& f) { f[kIp + 6] = 0x20; }), false},
      {"a later fragment", changed(plain, [](Frame& f) { f[kIp + 7] = 1; }), false},
      {"not TCP", changed(plain, [](Frame& f) { f[kIp + 9] = 17; }), false},
      {"not IPv4", changed(plain, [](Frame& f) { f[12] = 0x86, f[13] = 0xDD; }), false},
      {"IP version 6 in an IPv4 frame", changed(plain, [](Frame& f) { f[kIp] = 0x65; }), false},
      {"IP header under 20 bytes", changed(plain, [](Frame& f) { f[kIp] = 0x44; }), false},
      {"total length past the frame", changed(plain, [](Frame& f) { f[kIp + 3] += 1; }), false},
      {"total length under a TCP header", changed(plain, [](Frame& f) { f[kIp + 2] = 0, f[kIp + 3] = 39; }), false},
      {"cut inside the IP header", Frame(plain.begin(), plain.begin() + kIp + 12), false},
  };
  for (const MarkCase& c : cases) EXPECT_EQ(c.marked, marks(c.frame)) << c.name;
}

// A reset from the stack to the TCP port given, or 0 when f is none.
std::uint16_t resetToPort(const Frame& f) {
  if (f.size() < kIp + 40 || f[12] != 0x08 || f[13] != 0x00 || f[kIp + 9] != 6) return 0;
  const std::size_t tcp = kIp + 4u * (f[kIp] & 0x0F);
  if (!(f[tcp + 13] & 0x04)) return 0;
  return static_cast<std::uint16_t>(f[tcp + 2] << 8 | f[tcp + 3]);
}

// A connection request to a closed port is answered with a reset only when
// its checksum is right: a wrong one is left unmarked and the stack's own
// check drops it.
TEST(TcpChecksum, TheStackStillDropsASegmentWhoseChecksumIsWrong) {
  p2p_adapter* adapter = p2p_adapter_new();
  ASSERT_EQ(0, p2p_adapter_open(adapter, nullptr, nullptr));
  ASSERT_EQ(0, p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0"));
  // The stack learns where 5.1.2.3 is, so that its answers go out at once.
  ASSERT_TRUE(writeStackFrame(adapter, halvio::test::arpFrame(1, ipv4("5.1.2.3"), ipv4("5.0.0.2"))));
  ASSERT_TRUE(halvio::test::awaitStackFrame(
      adapter, [](const Frame& f) { return halvio::test::isArp(f, 2, ipv4("5.0.0.2"), ipv4("5.1.2.3")); },
      std::chrono::seconds(5)));

  Frame wrong = segmentFrame(40001);
  wrong[kIp + 20 + 17] ^= 0x01;
  ASSERT_TRUE(writeStackFrame(adapter, wrong));
  ASSERT_TRUE(writeStackFrame(adapter, segmentFrame(40002)));
  // In order: a reset to the wrong one would come first.
  std::vector<std::uint16_t> resets;
  halvio::test::awaitStackFrame(
      adapter,
      [&](const Frame& f) {
        if (const std::uint16_t port = resetToPort(f)) resets.push_back(port);
        return !resets.empty() && resets.back() == 40002;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(std::vector<std::uint16_t>{40002}, resets);
  p2p_adapter_close(adapter);
  p2p_adapter_free(adapter);
}

}  // namespace
