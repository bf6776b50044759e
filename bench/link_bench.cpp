// link_bench: the data path of one peer link on its own, over a TCP
// connection on 127.0.0.1: frames of the adapter's MTU sent with
// p2pconn_send (cipher, trailer, framing, one write each) and read as the
// route's thread reads them (reads of 3000 bytes, unframing, decryption),
// for each cipher and in plain, against the same bytes written and read
// through the same socket calls without the data path.
//
//   link_bench [MIB]      (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"

namespace {

constexpr std::size_t kFrame = 1400;

// A connected pair of TCP sockets on 127.0.0.1.
bool tcpPair(int* a, int* b) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  // Binding to port 0, left by the zeroed address, makes the kernel pick a free port; getsockname
  // then writes that port back into at, which connect uses below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    ::close(listener);
    return false;
  }
  *a = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // listening socket and queues the connection until accept takes it.
  if (::connect(*a, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
  *b = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Without TCP_NODELAY, Nagle's algorithm could hold back small segments and distort the times.
  // Only the a end sends, and both the data path and the raw baseline get their sockets here, so
  // they run under the same setting.
  const int one = 1;
  ::setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *b >= 0;
}

struct Counter {
  p2pconn* record;
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

// Callback that p2p_unframe gets from viaDataPath. It decrypts when a cipher is active, so the
// cost of decryption falls inside the measured time, and counts payload bytes after decryption. A
// frame that fails to decrypt is left out, which shows up as a shortfall in the frame count.
void count(const std::uint8_t* payload, std::size_t length, void* user) {
  auto* counter = static_cast<Counter*>(user);
  if (counter->record->enc_active) {
    std::vector<std::uint8_t> frame;
    if (!p2pconn_decrypt(counter->record, payload, length, &frame)) return;
    length = frame.size();
  }
  ++counter->frames;
  counter->bytes += length;
}

// Seconds to carry frames frames through the data path (cipher 0: plain).
double viaDataPath(p2p_context* context, int cipher, std::size_t frames) {
  int a = -1;
  int b = -1;
  if (!tcpPair(&a, &b)) return -1;
  std::uint8_t key[24];
  // The largest value is 23 * 11 = 253, so every key byte is distinct and fits without wrapping.
  for (int i = 0; i < 24; ++i) key[i] = static_cast<std::uint8_t>(i * 11);
  p2pconn sender;
  p2pconn receiver;
  for (p2pconn* r : {&sender, &receiver}) {
    r->context = context;
    r->peer = "dev1";
    r->conn_type = P2P_TCP;
    r->enc_type = cipher;
  }
  sender.sock = a;
  receiver.sock = b;
  // Data flows one way only, so the sender needs just a send engine and the receiver just a
  // receive engine, both opened with the same key. Cipher 0 opens neither and leaves enc_active
  // unset here.
  if (cipher != 0) {
    sender.send_engine = cipher_engine_open(&context->engines, cipher, key, sizeof key);
    receiver.recv_engine = cipher_engine_open(&context->engines, cipher, key, sizeof key);
    sender.enc_active = receiver.enc_active = true;
  }
  std::vector<std::uint8_t> frame(kFrame);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const auto start = std::chrono::steady_clock::now();
  // Writing needs its own thread: the socket buffers are finite, so a single thread would block in
  // send once they filled with nobody reading. The shutdown after the last frame makes recv return
  // 0, which ends the read loop.
  std::thread writer([&] {
    for (std::size_t i = 0; i < frames; ++i) p2pconn_send(frame.data(), static_cast<int>(frame.size()), &sender);
    ::shutdown(a, SHUT_WR);
  });
  Counter counter{&receiver};
  std::uint8_t buffer[P2P_LINK_READ_MAX];
  for (;;) {
    const ssize_t n = ::recv(b, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // TCP keeps no frame boundaries, so a read may hold several frames or end inside one; the same
    // receiver.partial is therefore passed to every call.
    p2p_unframe(receiver.partial, buffer, static_cast<std::size_t>(n), count, &counter);
  }
  writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (counter.frames != frames) std::fprintf(stderr, "cipher %d: %zu of %zu frames came\n", cipher, counter.frames, frames);
  p2pconn_release_keys(&sender);
  p2pconn_release_keys(&receiver);
  ::close(a);
  ::close(b);
  return seconds;
}

// The same bytes through the same socket calls, without the data path.
double rawSockets(std::size_t frames) {
  int a = -1;
  int b = -1;
  if (!tcpPair(&a, &b)) return -1;
  // Each buffer is larger than the payload by P2P_FRAME_OVERHEAD, so that the baseline also
  // carries the bytes framing adds.
  std::vector<std::uint8_t> frame(kFrame + P2P_FRAME_OVERHEAD, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < frames; ++i) {
      std::size_t sent = 0;
      // send may accept only part of the buffer, so the loop continues from the first unsent byte.
      while (sent < frame.size()) {
        const ssize_t n = ::send(a, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(a, SHUT_WR);
  });
  std::uint8_t buffer[P2P_LINK_READ_MAX];
  while (::recv(b, buffer, sizeof buffer, 0) > 0) {
  }
  writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(a);
  ::close(b);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 256;
  int status = 0;
  const auto read = [&] {
    if (argc > 2) throw halvio::bench::UsageError("one argument at most, MIB");
    if (argc == 2) mib = halvio::bench::wholeValue("MIB", argv[1], 1, 1L << 20);
  };
  if (!halvio::bench::readBenchArgs("link_bench",
                                    "usage: link_bench [MIB]   (default: 256 MiB through one peer link)\n",
                                    argc, argv, read, status))
    return status;
  p2p_context* context = p2p_new();
  p2p_init(context);
  // Integer division drops the incomplete last frame: 256 MiB is 268435456 bytes, giving 191739
  // frames or 268434600 bytes. The rates are therefore computed from whole frames, not from MIB.
  const std::size_t frames = static_cast<std::size_t>(mib) * 1024 * 1024 / kFrame;
  const double raw = rawSockets(frames);
  const double megabytes = static_cast<double>(frames * kFrame) / (1024.0 * 1024.0);
  std::printf("%zu frames of %zu bytes (%.0f MiB) over TCP on 127.0.0.1\n", frames, kFrame, megabytes);
  std::printf("%-28s %8.1f MiB/s\n", "sockets alone", megabytes / raw);
  struct Way {
    const char* name;
    int cipher;
  };
  for (const Way& way : {Way{"plain", 0}, Way{"cipher 3 (AES-128 CFB)", 3}, Way{"cipher 4 (DES-EDE3 CFB)", 4},
                         Way{"cipher 2 (AES running)", 2}, Way{"cipher 1 (DES-EDE3 blocks)", 1}}) {
    const double seconds = viaDataPath(context, way.cipher, frames);
    // Both times cover the same number of frames, so dividing them compares speeds: 0.5 s raw
    // against 2 s here gives 0.25.
    std::printf("%-28s %8.1f MiB/s  ratio %.2f of sockets alone\n", way.name, megabytes / seconds, raw / seconds);
  }
  p2p_destroy(context);
  delete context;
  return 0;
}
