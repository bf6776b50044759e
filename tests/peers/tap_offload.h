#pragma once

// TAP devices of the test harness with the kernel's segmentation offload.
//
// A plain TAP hands its reader one Ethernet frame per read: at MTU 1400 a
// stream of 300 MiB/s is 220,000 reads a second, and the harness's reading
// thread, not the stack under test, sets the pace. With a virtio header and
// TSO4 offered (TUNSETOFFLOAD), the kernel's TCP hands the TAP up to 64 KiB
// in one read, and the reader cuts it into the frames a network at the
// device's MTU would carry: the same headers, sequence numbers, IP ids and
// flags a segmenting network card would give them, every checksum complete.
// What the stack under test receives is unchanged: frames of at most the
// MTU, one segment each, checksums that it checks.
//
//   int fd = openOffloadTap("tap0");          // after `ip tuntap add dev tap0 mode tap`
//   TapFrameReader reader;
//   ssize_t n = reader.read(fd, [&](const std::uint8_t* frame, std::size_t length) { ... });
//   writeTapFrame(fd, frame, length);          // writes carry a header too
//
// Header-only: the tap route (tests/peers), the far-end node double
// (tests/doubles) and the benches share it.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvio::test {

// The header the kernel puts before every frame read from, and expects
// before every frame written to, a TAP opened with IFF_VNET_HDR: the legacy
// virtio network header, in the host's byte order (<linux/virtio_net.h> is
// C only, so its fields are spelled out here).
struct TapHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t headerLength;  // Ethernet, IP and TCP headers
  std::uint16_t gsoSize;       // payload per segment
  std::uint16_t checksumStart;
  std::uint16_t checksumOffset;
};
static_assert(sizeof(TapHeader) == 10, "the kernel's header is 10 bytes");
inline constexpr std::uint8_t kTapNeedsChecksum = 1;
inline constexpr std::uint8_t kTapGsoNone = 0;
inline constexpr std::uint8_t kTapGsoTcpV4 = 1;
inline constexpr std::uint8_t kTapGsoEcn = 0x80;
inline constexpr std::size_t kTapHeaderSize = sizeof(TapHeader);

// Opens /dev/net/tun on an existing TAP device, non-blocking, with the
// virtio header and TCP segmentation offload for IPv4. Throws
// std::runtime_error naming the step that failed.
inline int openOffloadTap(const std::string& device) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(std::string("tap: /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  const char* step = nullptr;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    step = "TUNSETIFF";
  } else if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0) {
    step = "TUNSETOFFLOAD";
  }
  if (step) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("tap: ") + step + " on " + device + ": " + std::strerror(error));
  }
  return fd;
}

// Writes one Ethernet frame behind an empty header (no offload asked: the
// frame's checksums are complete). Returns the frame's bytes written, or -1.
inline ssize_t writeTapFrame(int fd, const void* frame, std::size_t length) {
  TapHeader header{};
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(frame), length}};
  const ssize_t n = ::writev(fd, parts, 2);
  return n < static_cast<ssize_t>(sizeof header) ? -1 : n - static_cast<ssize_t>(sizeof header);
}

namespace tap_detail {

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The Internet checksum's sum over bytes in memory order, 32 bits at a time
// into 64 (the ones' complement sum does not depend on byte order, so the
// folded result is stored back in memory order as it is).
inline std::uint64_t addBytes(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

// Folds a sum and stores its complement at `at`.
inline void storeChecksum(std::uint8_t* at, std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  std::memcpy(at, &checksum, 2);
}

inline void fillIpChecksum(std::uint8_t* ip, std::size_t ipLength) {
  ip[10] = ip[11] = 0;
  storeChecksum(ip + 10, addBytes(ip, ipLength, 0));
}

// The TCP checksum of the segment at `tcp` (header and payload, `length`
// bytes) under the IPv4 header `ip`.
inline void fillTcpChecksum(const std::uint8_t* ip, std::uint8_t* tcp, std::size_t length) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);  // source and destination
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<std::uint16_t>(length));
  tcp[16] = tcp[17] = 0;
  storeChecksum(tcp + 16, addBytes(tcp, length, addBytes(pseudo, sizeof pseudo, 0)));
}

}  // namespace tap_detail

// Cuts what one read of an offload TAP gave (header and frame) into frames of
// at most the device's MTU and hands each to sink(frame, length) in order.
// A frame that needs no cut goes as it is, its checksum completed when the
// header asks for it. Returns the frames handed on; 0 for a read it cannot
// make sense of (too short, a cut asked for anything but IPv4 TCP), which is
// dropped as a network card would drop it. `scratch` holds each cut frame.
template <class Sink>
std::size_t splitTapRead(std::uint8_t* read, std::size_t length, std::vector<std::uint8_t>& scratch, Sink&& sink) {
  using namespace tap_detail;
  if (length < kTapHeaderSize + 14) return 0;
  TapHeader header;
  std::memcpy(&header, read, sizeof header);
  std::uint8_t* frame = read + kTapHeaderSize;
  const std::size_t frameLength = length - kTapHeaderSize;
  const int gso = header.gsoType & ~kTapGsoEcn;
  if (gso == kTapGsoNone) {
    if (header.flags & kTapNeedsChecksum) {
      const std::size_t start = header.checksumStart, at = start + header.checksumOffset;
      if (at + 2 > frameLength) return 0;
      // The field holds the pseudo-header's sum, not yet complemented.
      storeChecksum(frame + at, addBytes(frame + start, frameLength - start, 0));
    }
    sink(static_cast<const std::uint8_t*>(frame), frameLength);
    return 1;
  }
  if (gso != kTapGsoTcpV4 || frameLength < 14 + 20 + 20 || get16(frame + 12) != 0x0800) return 0;
  const std::uint8_t* ip = frame + 14;
  const std::size_t ipLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (ipLength < 20 || ip[9] != 6 || 14 + ipLength + 20 > frameLength) return 0;
  const std::uint8_t* tcp = ip + ipLength;
  const std::size_t tcpLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  const std::size_t headers = 14 + ipLength + tcpLength;
  const std::size_t mss = header.gsoSize;
  if (tcpLength < 20 || headers > frameLength || mss == 0) return 0;
  const std::size_t payload = frameLength - headers;
  const std::uint16_t firstId = get16(ip + 4);
  const std::uint32_t firstSeq = get32(tcp + 4);
  const std::uint8_t flags = tcp[13];
  scratch.resize(headers + mss);
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < payload || (payload == 0 && count == 0); offset += mss, ++count) {
    const std::size_t chunk = payload - offset < mss ? payload - offset : mss;
    const bool last = offset + chunk >= payload;
    std::uint8_t* out = scratch.data();
    std::memcpy(out, frame, headers);
    std::memcpy(out + headers, frame + headers + offset, chunk);
    std::uint8_t* outIp = out + 14;
    std::uint8_t* outTcp = outIp + ipLength;
    put16(outIp + 2, static_cast<std::uint16_t>(ipLength + tcpLength + chunk));
    put16(outIp + 4, static_cast<std::uint16_t>(firstId + count));
    fillIpChecksum(outIp, ipLength);
    put32(outTcp + 4, firstSeq + static_cast<std::uint32_t>(offset));
    // FIN and PSH end the stream of segments, CWR starts it.
    outTcp[13] = static_cast<std::uint8_t>(flags & ~(last ? 0 : 0x09) & ~(count == 0 ? 0 : 0x80));
    fillTcpChecksum(outIp, outTcp, tcpLength + chunk);
    sink(static_cast<const std::uint8_t*>(out), headers + chunk);
  }
  return count;
}

// Reads an offload TAP and hands on the frames of one read at a time.
class TapFrameReader {
 public:
  // One read: returns what read(2) returned (bytes with the header, 0, or
  // -1 with errno), the frames going to sink as splitTapRead cuts them.
  template <class Sink>
  ssize_t read(int fd, Sink&& sink) {
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n > 0) splitTapRead(buffer_.data(), static_cast<std::size_t>(n), scratch_, sink);
    return n;
  }

 private:
  // The largest offloaded frame: 64 KiB of IP packet behind its headers.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kTapHeaderSize + 14 + 65536 + 256);
  std::vector<std::uint8_t> scratch_;
};

}  // namespace halvio::test
