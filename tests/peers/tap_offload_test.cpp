/*
 * Exercises splitTapRead on hand-built buffers, so no TAP device or network namespace is needed.
 * offloaded() lays out the virtio header and frame as one read, split() runs the cutter over a
 * copy and collects what it hands on, and the tests take those frames apart field by field. The
 * byte-order and checksum helpers are separate from those in tap_detail, so a mistake there is not
 * repeated in the expected values. A parameterized test covers cuts; two plain tests cover a frame
 * passed on whole and malformed reads that must yield nothing.
 */
#include "peers/tap_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace halvio::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2); }
void setBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void setBe32(std::uint8_t* p, std::uint32_t v) {
  setBe16(p, static_cast<std::uint16_t>(v >> 16));
  setBe16(p + 2, static_cast<std::uint16_t>(v));
}

// A plain big-endian ones' complement sum, written apart from the header's:
// a header or segment with a right checksum sums to 0xFFFF.
std::uint32_t onesSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Folding can wait until after the loop: 64 KiB is 32768 words of at most 0xFFFF, which stays
  // below 2^31.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero, as the Internet checksum
  // defines it.
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
// Serves twice: offloaded() stores this sum in the checksum field, and the tests pass it to
// onesSum as the seed when verifying a segment.
std::uint32_t pseudoSum(const std::uint8_t* ip, std::size_t tcpLength) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = 6;
  setBe16(pseudo + 10, static_cast<std::uint16_t>(tcpLength));
  return onesSum(pseudo, 12);
}

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// What the kernel hands an offload TAP: header, Ethernet, IPv4 (id 0x1234),
// TCP (sequence 0xFFFFF000, so the cut wraps it) and payload, the TCP
// checksum field holding the pseudo-header's sum as the kernel leaves it.
Bytes offloaded(std::size_t payload, std::uint16_t mss, std::uint8_t flags, std::size_t tcpOptions = 0,
                std::uint8_t gsoType = kTapGsoTcpV4) {
  // tcpOptions must be a multiple of 4 and at most 40, because the header length is stored in four
  // bits as 32-bit words: 12 option bytes give 32 / 4 = 8, stored as 0x80.
  const std::size_t tcpLength = 20 + tcpOptions;
  Bytes b(kTapHeaderSize + 14 + 20 + tcpLength + payload);
  TapHeader h{};
  h.flags = kTapNeedsChecksum;
  h.gsoType = gsoType;
  h.headerLength = static_cast<std::uint16_t>(14 + 20 + tcpLength);
  h.gsoSize = mss;
  // The TCP header starts at 14 + 20 = 34 in the frame, and its checksum field is 16 bytes further
  // on.
  h.checksumStart = 34;
  h.checksumOffset = 16;
  // The virtio header is copied in host byte order, while the frame's own fields are set
  // big-endian.
  std::memcpy(b.data(), &h, sizeof h);
  std::uint8_t* f = b.data() + kTapHeaderSize;
  for (int i = 0; i < 12; ++i) f[i] = static_cast<std::uint8_t>(0x10 + i);
  setBe16(f + 12, 0x0800);
  std::uint8_t* ip = f + 14;
  ip[0] = 0x45;
  setBe16(ip + 2, static_cast<std::uint16_t>(20 + tcpLength + payload));
  setBe16(ip + 4, 0x1234);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;
  const std::uint8_t addresses[8] = {5, 1, 2, 3, 5, 0, 0, 2};
  std::memcpy(ip + 12, addresses, 8);
  std::uint8_t* tcp = ip + 20;
  setBe16(tcp, 445);
  setBe16(tcp + 2, 40000);
  setBe32(tcp + 4, 0xFFFFF000u);
  setBe32(tcp + 8, 77);
  tcp[12] = static_cast<std::uint8_t>((tcpLength / 4) << 4);
  tcp[13] = flags;
  setBe16(tcp + 14, 500);
  for (std::size_t i = 0; i < tcpOptions; ++i) tcp[20 + i] = 1;  // no-ops
  // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0
  // but byte 256 is 1, and misplaced chunks show up in the comparison.
  for (std::size_t i = 0; i < payload; ++i) tcp[tcpLength + i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  setBe16(tcp + 16, static_cast<std::uint16_t>(pseudoSum(ip, tcpLength + payload)));
  return b;
}

// Takes the read by value because splitTapRead completes a checksum in place when no cut is
// needed; the caller's bytes stay as built for later comparison. Frames are copied out since
// scratch is overwritten by the next segment.
std::vector<Bytes> split(Bytes read) {
  std::vector<Bytes> frames;
  std::vector<std::uint8_t> scratch;
  const std::size_t n = splitTapRead(read.data(), read.size(), scratch, [&](const std::uint8_t* f, std::size_t length) {
    frames.emplace_back(f, f + length);
  });
  EXPECT_EQ(n, frames.size());
  return frames;
}

struct CutCase {
  const char* name;
  std::size_t payload;
  std::uint16_t mss;
  std::size_t tcpOptions;
  std::uint8_t gsoType;
  std::size_t frames;
};

class TapOffloadCut : public ::testing::TestWithParam<CutCase> {};

// Every frame a full segment of its own, as a segmenting network card gives
// them: lengths, ids, sequence numbers, flags, checksums, and the payload
// whole and in order.
TEST_P(TapOffloadCut, GivesTheSegmentsANetworkCardWould) {
  const CutCase c = GetParam();
  // All the flags that depend on a segment's position are set at once, so each frame shows which
  // were kept and which were cleared.
  const std::uint8_t flags = kAck | kPsh | kFin | kCwr;
  const Bytes read = offloaded(c.payload, c.mss, flags, c.tcpOptions, c.gsoType);
  const std::vector<Bytes> frames = split(read);
  ASSERT_EQ(frames.size(), c.frames);
  const std::size_t tcpLength = 20 + c.tcpOptions;
  const std::size_t headers = 14 + 20 + tcpLength;
  Bytes joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Bytes& f = frames[i];
    const bool last = i + 1 == frames.size();
    // Fatal, since the reads below need the full headers and the payload length is found by
    // subtraction.
    ASSERT_GT(f.size(), headers);
    ASSERT_LE(f.size() - headers, c.mss);
    if (!last) {
      EXPECT_EQ(f.size() - headers, c.mss);
    }
    EXPECT_EQ(0, std::memcmp(f.data(), read.data() + kTapHeaderSize, 14));
    const std::uint8_t* ip = f.data() + 14;
    const std::uint8_t* tcp = ip + 20;
    EXPECT_EQ(be16(ip + 2), f.size() - 14);
    EXPECT_EQ(be16(ip + 4), 0x1234 + i);
    EXPECT_EQ(onesSum(ip, 20), 0xFFFFu) << "IP checksum";
    // joined holds the payload of the earlier frames, so its size is this frame's offset; it must
    // grow only after this check. The 32-bit sum wraps: with 1348-byte segments the fifth starts
    // at offset 5392 and has sequence 1296.
    EXPECT_EQ(be32(tcp + 4), 0xFFFFF000u + static_cast<std::uint32_t>(joined.size())) << "sequence";
    EXPECT_EQ(be32(tcp + 8), 77u);
    const std::uint8_t want = static_cast<std::uint8_t>(kAck | (last ? kPsh | kFin : 0) | (i == 0 ? kCwr : 0));
    EXPECT_EQ(tcp[13], want) << "flags";
    // The range includes the stored checksum, so a correct segment adds up to 0xFFFF. 34 is the
    // Ethernet and IP headers.
    EXPECT_EQ(onesSum(tcp, f.size() - 34, pseudoSum(ip, f.size() - 34)), 0xFFFFu) << "TCP checksum";
    joined.insert(joined.end(), f.begin() + static_cast<std::ptrdiff_t>(headers), f.end());
  }
  const Bytes sent(read.begin() + static_cast<std::ptrdiff_t>(kTapHeaderSize + headers), read.end());
  EXPECT_EQ(joined, sent);
}

// The last number is the expected frame count: 4000 bytes at 1360 give 1360, 1360 and 1280, and
// 64000 at 1348 give 47 full segments and one of 644. EcnMarked must cut like plain TCPv4, as the
// ECN bit is masked off the type.
INSTANTIATE_TEST_SUITE_P(
    Reads, TapOffloadCut,
    ::testing::Values(CutCase{"RemainderInTheLast", 4000, 1360, 0, kTapGsoTcpV4, 3},
                      CutCase{"WholeSegmentsOnly", 2720, 1360, 0, kTapGsoTcpV4, 2},
                      CutCase{"LessThanOneSegment", 100, 1360, 0, kTapGsoTcpV4, 1},
                      CutCase{"OddLengthLast", 1361, 1360, 0, kTapGsoTcpV4, 2},
                      CutCase{"WithTcpOptions", 64000, 1348, 12, kTapGsoTcpV4, 48},
                      CutCase{"EcnMarked", 5000, 1360, 0, kTapGsoTcpV4 | kTapGsoEcn, 4}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// A frame that needs no cut goes as it is: its checksum completed where the
// header asks for it, untouched where it does not.
TEST(TapOffload, AFrameWithoutACutGoesWholeItsChecksumCompletedWhenAsked) {
  // A segment size of 0 is acceptable here, because it is read only when a cut is asked for.
  Bytes read = offloaded(500, 0, kAck, 0, kTapGsoNone);
  std::vector<Bytes> frames = split(read);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), read.size() - kTapHeaderSize);
  const std::uint8_t* ip = frames[0].data() + 14;
  // 520 is the 20-byte TCP header plus 500 bytes of payload.
  EXPECT_EQ(onesSum(ip + 20, 520, pseudoSum(ip, 520)), 0xFFFFu);

  // Byte 0 is the header's flags. The checksum field still holds the bare pseudo-header sum, since
  // the first split worked on a copy.
  read[0] = 0;  // no checksum asked for: the bytes stay as they came
  frames = split(read);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::equal(frames[0].begin(), frames[0].end(), read.begin() + kTapHeaderSize));
}

// A read that cannot be made sense of is dropped whole, never cut wrong or
// read past its end.
TEST(TapOffload, ReadsItCannotMakeSenseOfAreDropped) {
  const struct {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"shorter than header and Ethernet", [](Bytes& b) { b.resize(kTapHeaderSize + 13); }},
      {"a cut of UDP", [](Bytes& b) { b[1] = 3; }},
      {"a cut of IPv6 TCP", [](Bytes& b) { b[1] = 4; }},
      {"not IPv4", [](Bytes& b) { b[kTapHeaderSize + 12] = 0x86; }},
      {"IP header under 20 bytes", [](Bytes& b) { b[kTapHeaderSize + 14] = 0x44; }},
      {"not TCP", [](Bytes& b) { b[kTapHeaderSize + 14 + 9] = 17; }},
      {"TCP header past the end", [](Bytes& b) { b.resize(kTapHeaderSize + 14 + 20 + 10); }},
      {"TCP header length under 20", [](Bytes& b) { b[kTapHeaderSize + 34 + 12] = 0x40; }},
      {"TCP header length past the end", [](Bytes& b) {
         // 40 bytes after the IP header pass the minimum-length check, but the data offset 0xF0
         // claims 15 * 4 = 60, so it is the full header length that fails.
         b.resize(kTapHeaderSize + 14 + 20 + 40);
         b[kTapHeaderSize + 34 + 12] = 0xF0;
       }},
      {"no segment size", [](Bytes& b) { b[4] = b[5] = 0; }},
      {"checksum place past the end (no cut)", [](Bytes& b) {
         // The checksum position is used only without a cut, hence the changed type. Bytes 8 and 9
         // are checksumOffset; in either byte order the value lies far beyond the 3054-byte frame.
         b[1] = kTapGsoNone;
         b[8] = 0xFF;
         b[9] = 0x7F;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case so that one defect is tested at a time. Left unspoiled, this read
    // would give three frames, so an empty result comes from the defect.
    Bytes read = offloaded(3000, 1360, kAck);
    c.spoil(read);
    EXPECT_TRUE(split(read).empty());
  }
}

}  // namespace
}  // namespace halvio::test
