/*
 * Acts as the far end of a TAP device in user space, so that a kernel TCP socket can stream into a
 * peer that only acknowledges. The constructor sets up the device and then starts a thread that
 * reads frames in batches, answers ARP and tracks a single connection by its next expected
 * sequence number. streamFromKernel runs on the caller's thread, pushes bytes through an ordinary
 * socket and waits for the receiver thread to report the end of the stream. The two threads meet
 * only in atomics and in the TAP itself; the connection state belongs to the receiver thread.
 */
#include "tap_ack_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "peers/tap_offload.h"

namespace halvio::bench {
namespace {

constexpr const char* kDevice = "tap1";
constexpr const char* kKernelAddress = "6.1.2.3";
constexpr const char* kOurAddress = "6.0.0.2";
constexpr std::uint8_t kOurMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// The window field has 16 bits, so 10 MiB goes out as 10485760 >> 8 = 40960, which the kernel
// multiplies by 256 again.
constexpr std::uint32_t kWindowScale = 8;
constexpr std::uint32_t kWindow = 10u << 20;

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tap ceiling: '" + command + "' failed");
}

using test::tap_detail::get16;
using test::tap_detail::get32;
using test::tap_detail::put16;
using test::tap_detail::put32;

}  // namespace

// The destructor does not run when a constructor throws, so the catch block undoes whatever was
// done, guided by fd_ and created_. The thread starts last, when the descriptor and the device are
// ready for it.
TapAckReceiver::TapAckReceiver() {
  try {
    shell(std::string("ip tuntap add dev ") + kDevice + " mode tap");
    created_ = true;
    fd_ = test::openOffloadTap(kDevice);
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + kDevice + "/disable_ipv6") << "1\n";
    shell(std::string("ip addr add ") + kKernelAddress + "/8 dev " + kDevice);
    shell(std::string("ip link set dev ") + kDevice + " mtu 1400 up");
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    if (created_) std::system((std::string("ip tuntap del dev ") + kDevice + " mode tap").c_str());
    throw;
  }
}

// The thread notices stop_ within one poll timeout of about 100 ms. It is joined before the
// descriptor is closed, so it never polls or reads a closed one.
TapAckReceiver::~TapAckReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  std::system((std::string("ip tuntap del dev ") + kDevice + " mode tap").c_str());
}

void TapAckReceiver::run() {
  test::TapFrameReader reader;
  int frames = 0;
  const auto hand = [&](const std::uint8_t* frame, std::size_t length) {
    ++frames;
    ++framesRead_;
    onFrame(frame, static_cast<long>(length));
  };
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    const timespec limit{0, 100 * 1000 * 1000};
    const int ready = ::ppoll(&p, 1, &limit, nullptr);
    frames = 0;
    // One read can hand over several frames, so the limit is checked between reads and a batch may
    // end a little above 256.
    while (ready > 0 && frames < 256 && reader.read(fd_, hand) > 0) {
    }
    if (ackDue_) {
      sendTcp(finSeen_ ? 0x11 : 0x10, false);  // ACK, with our FIN once theirs came
      ackDue_ = false;
      // Our FIN has just gone out, so the stream is over. With connected_ false, the kernel's last
      // ACK is ignored, and only a new SYN starts a connection again.
      if (finSeen_) {
        finished_ = true;
        connected_ = false;
        finSeen_ = false;
      }
    }
  }
}

void TapAckReceiver::onFrame(const std::uint8_t* f, long n) {
  if (n < 14) return;
  const std::uint16_t type = get16(f + 12);
  in_addr ours{};
  inet_pton(AF_INET, kOurAddress, &ours);
  if (type == 0x0806 && n >= 42 && get16(f + 20) == 1 && std::memcmp(f + 38, &ours.s_addr, 4) == 0) {
    sendArpReply(f);
    return;
  }
  if (type != 0x0800 || n < 34) return;
  const std::uint8_t* ip = f + 14;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The TCP data offset below
  // works the same way from its high four bits.
  const std::size_t ipLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (ip[9] != 6 || std::memcmp(ip + 16, &ours.s_addr, 4) != 0) return;
  const std::uint8_t* tcp = ip + ipLength;
  const std::size_t tcpLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  // Taken from the IP total length, not the frame length, so Ethernet padding never counts as
  // data. A full segment gives 1400 - 20 - 20 = 1360.
  const std::size_t payload = get16(ip + 2) - ipLength - tcpLength;
  const std::uint8_t flags = tcp[13];
  const std::uint32_t seq = get32(tcp + 4);
  if (flags & 0x02) {  // SYN: a new connection replaces any old one
    std::memcpy(kernelMac_, f + 6, 6);
    std::memcpy(&kernelIp_, ip + 12, 4);
    std::memcpy(&kernelPort_, tcp, 2);
    std::memcpy(&ourPort_, tcp + 2, 2);
    ourSeq_ = 1000;
    // A SYN takes up one sequence number, so the first data byte is seq + 1. Our own SYN does too,
    // which is why ourSeq_ moves to 1001 only after the SYN+ACK went out with 1000.
    rcvNext_ = seq + 1;
    connected_ = true;
    finSeen_ = false;
    sendTcp(0x12, true);  // SYN+ACK with MSS and window scale
    ++ourSeq_;
    return;
  }
  if (!connected_) return;
  // Only the segment expected next moves rcvNext_; others are dropped and must be sent again. A
  // FIN counts as one more: seq 5000 with 1360 bytes and FIN leaves 6361. Unsigned arithmetic
  // carries this across the 32-bit wrap.
  if (seq == rcvNext_) {
    rcvNext_ += static_cast<std::uint32_t>(payload);
    if (flags & 0x01) {
      ++rcvNext_;
      finSeen_ = true;
    }
  }
  if (payload > 0 || (flags & 0x01)) ackDue_ = true;  // out of order: the ack repeats rcvNext_
  const int every = ackEvery_;
  // With every = 2 the second segment triggers the ACK, and sendTcp sets the count back to 0. Once
  // the FIN is in, ackDue_ must stay set, because run() answers it with our own FIN and reports
  // the end.
  if (payload > 0 && every > 0 && ++unacked_ >= every && !finSeen_) {
    sendTcp(0x10, false);
    ackDue_ = false;
  }
}

// Builds the whole frame from the addresses stored at the SYN, with source and destination
// swapped. The largest, with options, is 14 + 20 + 28 = 62 bytes and fits the buffer. The checksum
// is filled in last, as it covers the fields set before it.
void TapAckReceiver::sendTcp(std::uint8_t flags, bool withOptions) {
  std::uint8_t f[64] = {};
  std::memcpy(f, kernelMac_, 6);
  std::memcpy(f + 6, kOurMac, 6);
  put16(f + 12, 0x0800);
  std::uint8_t* ip = f + 14;
  const std::size_t tcpLength = withOptions ? 28 : 20;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint16_t>(20 + tcpLength));
  ip[8] = 64;
  ip[9] = 6;
  in_addr ours{};
  inet_pton(AF_INET, kOurAddress, &ours);
  std::memcpy(ip + 12, &ours.s_addr, 4);
  std::memcpy(ip + 16, &kernelIp_, 4);
  test::tap_detail::fillIpChecksum(ip, 20);
  std::uint8_t* tcp = ip + 20;
  std::memcpy(tcp, &ourPort_, 2);
  std::memcpy(tcp + 2, &kernelPort_, 2);
  put32(tcp + 4, ourSeq_);
  put32(tcp + 8, rcvNext_);
  tcp[12] = static_cast<std::uint8_t>((tcpLength / 4) << 4);
  tcp[13] = flags;
  // A SYN's window is not scaled.
  put16(tcp + 14, static_cast<std::uint16_t>(withOptions ? 0xFFFF : kWindow >> kWindowScale));
  if (withOptions) {
    // 0x0550 is 1360: the MTU of 1400 less 20 bytes each of IP and TCP header. The NOP pads the
    // options to 8 bytes, a multiple of four.
    const std::uint8_t options[8] = {2, 4, 0x05, 0x50, 1, 3, 3, kWindowScale};  // MSS 1360, NOP, WS
    std::memcpy(tcp + 20, options, sizeof options);
  }
  test::tap_detail::fillTcpChecksum(ip, tcp, tcpLength);
  writeFrame(f, 14 + 20 + tcpLength);
  unacked_ = 0;
  ++acksWritten_;
}

void TapAckReceiver::sendArpReply(const std::uint8_t* request) {
  std::uint8_t f[42];
  std::memcpy(f, request + 6, 6);
  std::memcpy(f + 6, kOurMac, 6);
  put16(f + 12, 0x0806);
  put16(f + 14, 1);
  put16(f + 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  put16(f + 20, 2);
  std::memcpy(f + 22, kOurMac, 6);
  std::memcpy(f + 28, request + 38, 4);  // our address, as asked
  std::memcpy(f + 32, request + 22, 10);  // the asker's MAC and address
  writeFrame(f, sizeof f);
}

void TapAckReceiver::writeFrame(const std::uint8_t* frame, std::size_t length) {
  (void)test::writeTapFrame(fd_, frame, length);
}

double TapAckReceiver::streamFromKernel(std::uint64_t bytes, std::uint16_t port, int ackEvery) {
  // Cleared before connecting, or the true left by an earlier stream would end the wait below at
  // once.
  finished_ = false;
  ackEvery_ = ackEvery;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A receiver that stops acknowledging must end the run with the error
  // below, not leave the sender blocked in a write for ever.
  const timeval stall{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kOurAddress, &to.sin_addr);
  using Clock = std::chrono::steady_clock;
  // The handshake is part of the measured time.
  const auto begin = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("tap ceiling: connect");
  }
  std::vector<char> block(1 << 16, 'x');
  for (std::uint64_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The minute runs from before the connect, not from the last send. Polling adds roughly 200
  // microseconds at most to the measured time.
  while (!finished_ && Clock::now() - begin < std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  if (!finished_) throw std::runtime_error("tap ceiling: the stream did not complete");
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace halvio::bench
