#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace halvio::bench {

// The ceiling of the benches' TAP harness: a TAP device whose far end is no
// TCP/IP stack at all, only a receiver that answers ARP, accepts one TCP
// connection and acknowledges what arrives in order, once per batch of
// frames read (never more often), with a 10 MiB window. No router, no queue,
// no stack, no copy beyond the TAP's own read and its cut to the MTU: what
// the kernel can push through a TAP at MTU 1400 to one user-space thread
// that reads frames the way the tap route does (wait, then read up to 256
// frames, offloaded segments cut as peers/tap_offload.h does).
// A stack behind the same TAP cannot receive faster than this.
//
//   TapAckReceiver r;                          // tap1, kernel 6.1.2.3/8, receiver 6.0.0.2
//   double mibs = r.streamFromKernel(256 << 20);  // a kernel socket connects and sends
//
// Needs root in a private network namespace (the benches run in one). The
// destructor stops the thread and deletes the device. One owner thread.
class TapAckReceiver {
 public:
  TapAckReceiver();
  ~TapAckReceiver();
  TapAckReceiver(const TapAckReceiver&) = delete;
  TapAckReceiver& operator=(const TapAckReceiver&) = delete;

  // A kernel socket connects to the receiver and sends bytes in 64 KiB
  // writes; returns MiB/s from the connect to the receiver's last
  // acknowledgement of the end of the stream. With ackEvery 0 the receiver
  // acknowledges once per batch of frames read; with N, also after every N
  // segments (2: as a receiver with delayed acknowledgements, such as our
  // stack, does). Throws std::runtime_error when the stream does not
  // complete within a minute.
  double streamFromKernel(std::uint64_t bytes, std::uint16_t port, int ackEvery = 0);

  // Frames read from the TAP and acknowledgements written, so far.
  std::uint64_t framesRead() const { return framesRead_; }
  std::uint64_t acksWritten() const { return acksWritten_; }

 private:
  void run();
  void onFrame(const std::uint8_t* frame, long length);
  void sendTcp(std::uint8_t flags, bool withOptions);
  void sendArpReply(const std::uint8_t* request);
  void writeFrame(const std::uint8_t* frame, std::size_t length);

  int fd_ = -1;
  bool created_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> framesRead_{0};
  std::atomic<std::uint64_t> acksWritten_{0};
  // The connection (receiver thread only, but for finished_).
  std::uint8_t kernelMac_[6] = {};
  std::uint32_t kernelIp_ = 0;  // network order
  std::uint16_t kernelPort_ = 0, ourPort_ = 0;  // network order
  std::uint32_t ourSeq_ = 0, rcvNext_ = 0;
  bool connected_ = false, ackDue_ = false, finSeen_ = false;
  std::atomic<int> ackEvery_{0};
  int unacked_ = 0;  // segments since the last acknowledgement
  std::atomic<bool> finished_{false};
};

}  // namespace halvio::bench
