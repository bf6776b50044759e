#include "doubles/peernet/peernet_node.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "doubles/peernet/peernet_double.h"
#include "peers/frame_delay_line.h"
#include "peers/tap_offload.h"

namespace halvio::test {
namespace {

using NodeClock = std::chrono::steady_clock;
constexpr int kNodeStepMs = 50;
constexpr int kNodeRoundMs = 600;  // the data check's unit
constexpr int kNodeDatagramsPerWake = 63;  // datagrams read after the one a wake-up brought

std::int64_t nodeNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
}

[[noreturn]] void nodeFail(const std::string& what) {
  throw std::runtime_error("peer node: " + what + ": " + std::strerror(errno));
}

void tapCall(int sock, unsigned long request, ifreq& entry, const char* what) {
  if (::ioctl(sock, request, &entry) != 0) nodeFail(what);
}

void setTapAddress(int sock, ifreq entry, unsigned long request, in_addr_t address, const char* what) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  std::memcpy(&entry.ifr_addr, &in, sizeof in);
  tapCall(sock, request, entry, what);
}

// Sends every byte of a TCP payload, or the one datagram; false when the link went.
bool sendLinkBytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends each payload as one datagram of a UDP link, many per system call;
// false when the link went.
bool sendLinkDatagrams(int fd, const std::vector<const std::string*>& payloads) {
  constexpr std::size_t kPerCall = 64;
  mmsghdr messages[kPerCall];
  iovec pieces[kPerCall];
  for (std::size_t start = 0; start < payloads.size();) {
    const std::size_t count = std::min(kPerCall, payloads.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& bytes = *payloads[start + i];
      pieces[i] = {const_cast<char*>(bytes.data()), bytes.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    start += static_cast<std::size_t>(n);
  }
  return true;
}

// What a link carries for a frame: the frame sealed, but for payloads of at
// most 3 bytes (keep-alives), which go as they are.
std::string sealedPayload(PeernetNodeCipher& cipher, const std::string& frame) {
  return frame.size() > 3 ? peernetSeal(cipher, frame) : frame;
}

}  // namespace

struct PeernetNode::Core {
  // One link in the node's hands.
  struct Live {
    PeernetLinkEnd end;
    std::mutex send_lock;  // every write to the link, and the send cipher
    std::unique_ptr<PeernetNodeCipher> send_cipher, recv_cipher;
    std::string stream;  // a TCP write being put together, kept for its room
    std::vector<std::string> sealed_here;  // frames sealed for one send, kept for their room
    std::atomic<std::int64_t> last_send_ms{0};
    mutable std::mutex info_lock;
    PeernetNodeLink info;
    std::atomic<std::uint64_t> frames_in{0}, frames_out{0}, keep_alives_in{0}, keep_alives_out{0}, probes{0},
        dropped{0};
    PeernetNodeLink snapshot() const {
      std::lock_guard<std::mutex> lock(info_lock);
      PeernetNodeLink out = info;
      out.framesIn = frames_in;
      out.framesOut = frames_out;
      out.keepAlivesIn = keep_alives_in;
      out.keepAlivesOut = keep_alives_out;
      out.probesAnswered = probes;
      out.dropped = dropped;
      return out;
    }
  };

  // Frames from the TAP on their way to the links, frames[0, count). When
  // sealedFor is set the seal threads seal them for that link into
  // sealed[0, count), and the batch may go once all are (sealDone == count).
  // A batch keeps its strings when it is used again, so a frame read seldom
  // costs an allocation.
  struct Batch {
    std::vector<std::string> frames, sealed;
    std::size_t count = 0;
    std::shared_ptr<Live> sealedFor;
    std::size_t sealNext = 0, sealDone = 0;  // under batches_lock
    void add(const std::uint8_t* frame, std::size_t length) {
      const char* bytes = reinterpret_cast<const char*>(frame);
      if (count < frames.size()) {
        frames[count].assign(bytes, length);
      } else {
        frames.emplace_back(bytes, length);
      }
      ++count;
    }
    bool allSealed() const { return !sealedFor || sealDone == count; }
  };

  explicit Core(PeernetNodeOptions o) : options(std::move(o)), keep_alive_ms(options.keepAliveMs) {}
  ~Core() {
    if (tap_fd >= 0) ::close(tap_fd);
  }

  void makeTap();
  void tapLoop();
  void sendLoop();
  void sealLoop();
  bool handToSender(Batch& batch);
  Batch* batchToSeal();
  void writeTap(const std::string& frame);
  void sendToLinks(const Batch& batch);
  void serve(PeernetLinkEnd& end);
  bool hello(Live& live, std::string& leftover);
  bool readHello(Live& live, std::string& line, std::string& leftover);
  bool checkLink(Live& live, PeernetUnframer& unframer);
  bool receive(Live& live, PeernetUnframer& unframer, int timeout_ms, std::vector<std::string>& payloads);
  bool send(Live& live, const std::string& payload);
  bool send(Live& live, const std::string* payloads, std::size_t count, bool sealed = false);
  void deliver(Live& live, const std::string& payload, int& probes_owed);
  void dataLoop(Live& live, PeernetUnframer& unframer, int probes_owed);
  bool stopped(const Live& live) const { return stopping || live.end.stop->load(); }
  void setFailure(Live& live, const std::string& why) {
    std::lock_guard<std::mutex> lock(live.info_lock);
    if (live.info.failure.empty()) live.info.failure = why;
  }

  const PeernetNodeOptions options;
  int tap_fd = -1;
  std::string mac;
  std::atomic<int> keep_alive_ms;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> to_tap{0}, from_tap{0};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int serving = 0;
  std::vector<std::shared_ptr<Live>> active;
  std::vector<std::shared_ptr<Live>> history;
  std::thread tap_thread;
  // With a delay: frames on their way to the TAP and from it to the links.
  std::unique_ptr<FrameDelayLine> to_tap_line, from_tap_line;
  // Without one: batches read from the TAP on their way to the links, in the
  // order read, sealed by seal_threads and sent by send_thread while the TAP
  // thread reads the next; spare holds batches sent, for their strings.
  static constexpr std::size_t kSealThreads = 3;
  // A seal thread takes a third of a batch at a time, but not less than this.
  static constexpr std::size_t kSealRun = 16;
  std::mutex batches_lock;
  std::condition_variable batch_room, batch_ready, seal_wanted;
  std::deque<Batch> batches;
  std::vector<Batch> spare;
  std::thread send_thread;
  std::thread seal_threads[kSealThreads];
};

void PeernetNode::Core::makeTap() {
  try {
    tap_fd = openOffloadTap(options.tap);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("peer node: ") + e.what());
  }
  // Only IPv4 and ARP cross the link.
  std::ofstream("/proc/sys/net/ipv6/conf/" + options.tap + "/disable_ipv6") << "1\n";
  in_addr address{};
  if (::inet_pton(AF_INET, options.tunnelAddress.c_str(), &address) != 1 || options.prefixLength < 1 ||
      options.prefixLength > 32)
    throw std::runtime_error("peer node: bad tunnel address " + options.tunnelAddress);
  const in_addr_t mask = htonl(options.prefixLength == 32 ? ~0u : ~(~0u >> options.prefixLength));
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) nodeFail("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  ifreq named{};
  std::strncpy(named.ifr_name, options.tap.c_str(), IFNAMSIZ - 1);
  setTapAddress(sock, named, SIOCSIFADDR, address.s_addr, "SIOCSIFADDR");
  setTapAddress(sock, named, SIOCSIFNETMASK, mask, "SIOCSIFNETMASK");
  ifreq mtu = named;
  mtu.ifr_mtu = options.mtu;
  tapCall(sock, SIOCSIFMTU, mtu, "SIOCSIFMTU");
  ifreq flags = named;
  tapCall(sock, SIOCGIFFLAGS, flags, "SIOCGIFFLAGS");
  flags.ifr_flags |= IFF_UP | IFF_RUNNING;
  tapCall(sock, SIOCSIFFLAGS, flags, "SIOCSIFFLAGS");
  ifreq hardware = named;
  tapCall(sock, SIOCGIFHWADDR, hardware, "SIOCGIFHWADDR");
  char text[18];
  const auto* b = reinterpret_cast<const unsigned char*>(hardware.ifr_hwaddr.sa_data);
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  mac = text;
}

// Frames from the kernel go to every link in service (one, as a rule). The
// frames already waiting in the TAP (about 256, cut to the MTU where the
// kernel handed a whole offloaded segment) go out together: one write on a
// TCP link, one datagram each on UDP.
void PeernetNode::Core::tapLoop() {
  pthread_setname_np(pthread_self(), "node tap");
  constexpr std::size_t kBatchFrames = 256;
  TapFrameReader reader;
  Batch batch;
  const auto collect = [&batch](const std::uint8_t* frame, std::size_t length) { batch.add(frame, length); };
  while (!stopping) {
    pollfd entry{tap_fd, POLLIN, 0};
    if (::poll(&entry, 1, kNodeStepMs) <= 0) continue;
    batch.count = 0;
    while (batch.count < kBatchFrames && !stopping && reader.read(tap_fd, collect) > 0) {
    }
    from_tap += batch.count;
    if (batch.count == 0) continue;
    if (from_tap_line) {
      for (std::size_t i = 0; i < batch.count; ++i)
        from_tap_line->push(reinterpret_cast<const std::uint8_t*>(batch.frames[i].data()),
                            batch.frames[i].size());
      continue;
    }
    if (!handToSender(batch)) return;
  }
}

// Sealing is most of a frame's cost on its way out (a serial cipher, about
// 700 MiB/s a thread). When one link is in service and its cipher starts
// afresh in every call (other instances then give the bytes the link's
// would), the seal threads share each batch between them while the TAP
// thread reads the next and the send thread writes the one before. Cipher 2
// runs on from frame to frame: only the link's own instance, in sending
// order, can seal for it.
//
// At most a few batches wait: a sender that falls behind holds the TAP
// thread, and the kernel's queue behind it, as a slow link would.
bool PeernetNode::Core::handToSender(Batch& batch) {
  constexpr std::size_t kWaitingBatches = 8;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (active.size() == 1 && active.front()->send_cipher && active.front()->send_cipher->startsAfresh())
      batch.sealedFor = active.front();
  }
  if (batch.sealedFor && batch.sealed.size() < batch.count) batch.sealed.resize(batch.count);
  batch.sealNext = batch.sealDone = 0;
  const std::size_t to_seal = batch.sealedFor ? batch.count : 0;
  std::unique_lock<std::mutex> lock(batches_lock);
  while (batches.size() >= kWaitingBatches) {
    if (stopping) return false;
    batch_room.wait_for(lock, std::chrono::milliseconds(kNodeStepMs));
  }
  batches.push_back(std::move(batch));
  batch = Batch();
  if (!spare.empty()) {
    batch = std::move(spare.back());
    spare.pop_back();
  }
  lock.unlock();
  if (to_seal > kSealRun) {
    seal_wanted.notify_all();
  } else if (to_seal > 0) {
    seal_wanted.notify_one();
  } else {
    batch_ready.notify_one();
  }
  return true;
}

// The oldest batch with frames nobody seals yet; under batches_lock.
PeernetNode::Core::Batch* PeernetNode::Core::batchToSeal() {
  for (Batch& batch : batches)
    if (batch.sealedFor && batch.sealNext < batch.count) return &batch;
  return nullptr;
}

// One seal thread: takes a run of frames of the oldest batch that has some
// left and seals them with its own instance of the link's cipher.
void PeernetNode::Core::sealLoop() {
  pthread_setname_np(pthread_self(), "node seal");
  std::shared_ptr<Live> link;
  std::unique_ptr<PeernetNodeCipher> cipher;
  std::unique_lock<std::mutex> lock(batches_lock);
  for (;;) {
    Batch* batch = nullptr;
    seal_wanted.wait_for(lock, std::chrono::milliseconds(kNodeStepMs),
                         [&] { return stopping || (batch = batchToSeal()) != nullptr; });
    if (stopping) return;
    if (!batch) continue;
    const std::size_t run = std::max(kSealRun, (batch->count + kSealThreads - 1) / kSealThreads);
    const std::size_t from = batch->sealNext, to = std::min(batch->count, from + run);
    batch->sealNext = to;
    if (batch->sealedFor != link) {
      link = batch->sealedFor;
      cipher.reset();
    }
    lock.unlock();
    // The batch stays where it is until all its frames are sealed.
    if (!cipher) cipher = link->send_cipher->another();
    for (std::size_t i = from; i < to; ++i) {
      // Copied into the slot's own room: taking over the new string would
      // free the slot's old one, made by another seal thread, which costs a
      // lock that the seal threads contend for.
      const std::string payload = sealedPayload(*cipher, batch->frames[i]);
      batch->sealed[i].assign(payload);
    }
    lock.lock();
    batch->sealDone += to - from;
    if (batch->sealDone == batch->count && batch == &batches.front()) batch_ready.notify_one();
  }
}

// Sends the batches in the order read, each once it is sealed.
void PeernetNode::Core::sendLoop() {
  pthread_setname_np(pthread_self(), "node send");
  Batch batch;
  std::unique_lock<std::mutex> lock(batches_lock);
  while (!stopping) {
    if (batches.empty() || !batches.front().allSealed()) {
      batch_ready.wait_for(lock, std::chrono::milliseconds(kNodeStepMs));
      continue;
    }
    batch = std::move(batches.front());
    batches.pop_front();
    lock.unlock();
    batch_room.notify_one();
    sendToLinks(batch);
    batch.sealedFor.reset();
    lock.lock();
    spare.push_back(std::move(batch));
  }
}

void PeernetNode::Core::sendToLinks(const Batch& batch) {
  std::vector<std::shared_ptr<Live>> links;
  {
    std::lock_guard<std::mutex> lock(mutex);
    links = active;
  }
  for (auto& live : links) {
    live->frames_out += batch.count;
    if (live == batch.sealedFor) {
      send(*live, batch.sealed.data(), batch.count, true);
    } else {
      send(*live, batch.frames.data(), batch.count);
    }
  }
}

void PeernetNode::Core::writeTap(const std::string& frame) {
  if (writeTapFrame(tap_fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) ++to_tap;
}

bool PeernetNode::Core::send(Live& live, const std::string& payload) { return send(live, &payload, 1); }

bool PeernetNode::Core::send(Live& live, const std::string* payloads, std::size_t count, bool sealed) {
  std::lock_guard<std::mutex> lock(live.send_lock);
  live.last_send_ms = nodeNowMs();
  std::string& stream = live.stream;
  stream.clear();
  std::vector<std::string>& sealed_here = live.sealed_here;
  sealed_here.clear();
  sealed_here.reserve(count);  // the datagrams point into it
  std::vector<const std::string*> datagrams;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string* bytes = &payloads[i];
    if (!sealed && live.send_cipher) {
      sealed_here.push_back(sealedPayload(*live.send_cipher, payloads[i]));
      bytes = &sealed_here.back();
    }
    if (live.end.transport == 1) {
      datagrams.push_back(bytes);
      continue;
    }
    stream += peernetFrame(*bytes);
  }
  if (live.end.transport == 1) return sendLinkDatagrams(live.end.fd, datagrams);
  return stream.empty() || sendLinkBytes(live.end.fd, stream);
}

// Waits up to timeout_ms for bytes and collects the whole payloads they end;
// false when the link ended (closed, failed or stopped).
bool PeernetNode::Core::receive(Live& live, PeernetUnframer& unframer, int timeout_ms,
                                std::vector<std::string>& payloads) {
  static thread_local std::string buffer(65536, '\0');
  if (live.end.transport == 0) {
    std::string payload;
    while (unframer.next(payload)) payloads.push_back(payload);
    if (!payloads.empty()) return true;
  }
  pollfd entry{live.end.fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  if (stopped(live)) return false;
  if (ready <= 0) return ready == 0 || errno == EINTR;
  const ssize_t n = ::recv(live.end.fd, &buffer[0], buffer.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR || (live.end.transport == 1 && errno == ECONNREFUSED);
  if (n == 0 && live.end.transport == 0) return false;
  if (live.end.transport == 1) {
    // The datagram, and what else is waiting (a batch of the other end's).
    if (n > 0) payloads.emplace_back(buffer, 0, static_cast<std::size_t>(n));
    for (int more = 0; more < kNodeDatagramsPerWake; ++more) {
      const ssize_t next = ::recv(live.end.fd, &buffer[0], buffer.size(), MSG_DONTWAIT);
      if (next <= 0) break;
      payloads.emplace_back(buffer, 0, static_cast<std::size_t>(next));
    }
    return true;
  }
  unframer.feed(buffer.data(), static_cast<std::size_t>(n));
  std::string payload;
  while (unframer.next(payload)) payloads.push_back(payload);
  return true;
}

// The other end's hello: one line on TCP (bytes after it stay in leftover),
// the first datagram that is no probe on UDP.
bool PeernetNode::Core::readHello(Live& live, std::string& line, std::string& leftover) {
  const std::int64_t until = nodeNowMs() + options.helloTimeoutMs;
  char buffer[3000];
  std::string text;
  while (!stopped(live) && nodeNowMs() < until) {
    pollfd entry{live.end.fd, POLLIN, 0};
    if (::poll(&entry, 1, kNodeStepMs) <= 0) continue;
    const ssize_t n = ::recv(live.end.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    const std::string got(buffer, static_cast<std::size_t>(n));
    if (live.end.transport == 1) {
      if (got.find_first_not_of('\xff') == std::string::npos) continue;  // a late probe or punch
      line = got;
      return true;
    }
    text += got;
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) {
      line = text.substr(0, end + 1);
      leftover = text.substr(end + 1);
      return true;
    }
    if (text.size() > 4096) return false;
  }
  return false;
}

bool PeernetNode::Core::hello(Live& live, std::string& leftover) {
  const PeernetLinkEnd& end = live.end;
  PeernetHello mine{options.name, end.node, mac, ""};
  std::string my_key;
  const std::size_t key_length = PeernetNodeCipher::keyLength(end.enc_type);
  if (key_length > 0) {
    my_key.resize(key_length);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&my_key[0]), static_cast<int>(key_length)) != 1) {
      setFailure(live, "no random bytes");
      return false;
    }
    mine.enc_key = peernetHex(peernetWrapKey(end.enc_type, options.wrappingKey, my_key));
  }
  if (end.role == 0 && !sendLinkBytes(end.fd, peernetHelloLine(mine))) {
    setFailure(live, "hello not sent");
    return false;
  }
  std::string line;
  if (!readHello(live, line, leftover)) {
    setFailure(live, "no hello");
    return false;
  }
  PeernetHello theirs;
  if (!peernetParseHello(line, theirs) || ::strcasecmp(theirs.username.c_str(), end.node.c_str()) != 0) {
    setFailure(live, "hello names another node");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(live.info_lock);
    live.info.hello = theirs;
  }
  std::string peer_key;
  if (!my_key.empty() && !theirs.enc_key.empty()) {
    std::string wrapped;
    if (!peernetUnhex(theirs.enc_key, wrapped) ||
        !peernetUnwrapKey(end.enc_type, options.wrappingKey, wrapped, peer_key)) {
      setFailure(live, "session key does not unwrap");
      return false;
    }
  }
  if (end.role == 1 && !sendLinkBytes(end.fd, peernetHelloLine(mine))) {
    setFailure(live, "hello not sent");
    return false;
  }
  if (!peer_key.empty()) {
    live.send_cipher = PeernetNodeCipher::make(end.enc_type, my_key);
    live.recv_cipher = PeernetNodeCipher::make(end.enc_type, peer_key);
    std::lock_guard<std::mutex> lock(live.info_lock);
    live.info.encrypted = true;
  }
  return true;
}

// The connecting end's data check: rounds of one probe out and one back.
bool PeernetNode::Core::checkLink(Live& live, PeernetUnframer& unframer) {
  const bool single = live.end.transport == 1 || live.end.relayed;
  const int rounds = single ? 1 : options.dataCheckRounds;
  if (!single) std::this_thread::sleep_for(std::chrono::milliseconds(kNodeRoundMs));
  for (int round = 0; round < rounds; ++round) {
    if (!send(live, kPeernetKeepAlive)) return false;
    const std::int64_t until = nodeNowMs() + options.probeWaitMs;
    bool answered = false;
    while (!answered && nodeNowMs() < until) {
      std::vector<std::string> payloads;
      if (!receive(live, unframer, kNodeStepMs, payloads)) return false;
      for (const auto& payload : payloads) answered = answered || peernetIsKeepAlive(payload);
    }
    if (!answered) return false;
  }
  return true;
}

void PeernetNode::Core::deliver(Live& live, const std::string& payload, int& probes_owed) {
  if (payload.empty()) return;
  if (peernetIsKeepAlive(payload)) {
    ++live.keep_alives_in;
    // The accepting end answers the other end's data-check probes.
    if (probes_owed > 0) {
      --probes_owed;
      ++live.probes;
      send(live, kPeernetKeepAlive);
    }
    return;
  }
  probes_owed = 0;
  std::string frame;
  if (live.recv_cipher && payload.size() > 3) {
    if (!peernetOpen(*live.recv_cipher, payload, frame)) {
      ++live.dropped;
      return;
    }
  } else {
    frame = payload;
  }
  ++live.frames_in;
  if (to_tap_line) {
    to_tap_line->push(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  } else {
    writeTap(frame);
  }
}

void PeernetNode::Core::dataLoop(Live& live, PeernetUnframer& unframer, int probes_owed) {
  const int keep_alive = keep_alive_ms;
  live.last_send_ms = nodeNowMs();
  for (;;) {
    const std::int64_t idle = nodeNowMs() - live.last_send_ms;
    if (idle >= keep_alive) {
      ++live.keep_alives_out;
      if (!send(live, kPeernetKeepAlive)) return;
      continue;
    }
    std::vector<std::string> payloads;
    const int wait = static_cast<int>(std::min<std::int64_t>(kNodeStepMs, keep_alive - idle));
    if (!receive(live, unframer, wait, payloads)) return;
    for (const auto& payload : payloads) deliver(live, payload, probes_owed);
  }
}

void PeernetNode::Core::serve(PeernetLinkEnd& end) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    ++serving;
  }
  pthread_setname_np(pthread_self(), "node link");
  auto live = std::make_shared<Live>();
  live->end = end;
  live->info.connection = end.connection;
  live->info.transport = end.transport;
  live->info.relayed = end.relayed;
  live->info.role = end.role;
  live->info.cipher = end.enc_type;
  {
    std::lock_guard<std::mutex> lock(mutex);
    history.push_back(live);
    changed.notify_all();
  }
  if (end.transport == 0) {
    int one = 1;
    ::setsockopt(end.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  PeernetUnframer unframer;
  std::string leftover;
  bool ok = hello(*live, leftover);
  unframer.feed(leftover.data(), leftover.size());
  if (ok && end.role == 0 && !checkLink(*live, unframer)) {
    setFailure(*live, "data check failed");
    ok = false;
  }
  if (ok) {
    end.connected();
    {
      std::lock_guard<std::mutex> lock(mutex);
      live->info.inService = true;
      active.push_back(live);
      changed.notify_all();
    }
    const int probes_owed = end.role == 1 ? (end.transport == 1 || end.relayed ? 1 : options.dataCheckRounds) : 0;
    dataLoop(*live, unframer, probes_owed);
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = active.begin(); it != active.end(); ++it)
    if (it->get() == live.get()) {
      active.erase(it);
      break;
    }
  --serving;
  changed.notify_all();
}

PeernetNode::PeernetNode(PeernetControlDouble& server, PeernetNodeOptions options)
    : core_(std::make_shared<Core>(std::move(options))), device_(server.addDevice(core_->options.name)) {
  core_->makeTap();
  device_.setAddress(core_->options.linkAddress);
  device_.setTunnelAddress(core_->options.tunnelAddress);
  device_.setEncTypes(core_->options.encTypes);
  std::shared_ptr<Core> core = core_;
  if (core_->options.oneWayDelay.count() > 0) {
    Core* c = core_.get();
    c->to_tap_line = std::make_unique<FrameDelayLine>(c->options.oneWayDelay, [c](const std::uint8_t* f, std::size_t n) {
      c->writeTap(std::string(reinterpret_cast<const char*>(f), n));
    });
    c->from_tap_line = std::make_unique<FrameDelayLine>(c->options.oneWayDelay, [c](const std::uint8_t* f, std::size_t n) {
      Core::Batch one;
      one.add(f, n);
      c->sendToLinks(one);
    });
  }
  device_.setLinkServer([core](PeernetLinkEnd& end) { core->serve(end); });
  core_->tap_thread = std::thread([core] { core->tapLoop(); });
  if (!core_->from_tap_line) {
    core_->send_thread = std::thread([core] { core->sendLoop(); });
    for (auto& thread : core_->seal_threads) thread = std::thread([core] { core->sealLoop(); });
  }
}

PeernetNode::~PeernetNode() {
  device_.setLinkServer({});
  device_.setLink(PeernetLink::kRefuse);
  core_->stopping = true;
  device_.dropLinks();
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->changed.wait(lock, [&] { return core_->serving == 0; });
  }
  if (core_->tap_thread.joinable()) core_->tap_thread.join();
  {
    // Batches may still wait or be half sealed: the threads leave them.
    std::lock_guard<std::mutex> lock(core_->batches_lock);
  }
  core_->batch_ready.notify_all();
  core_->seal_wanted.notify_all();
  if (core_->send_thread.joinable()) core_->send_thread.join();
  for (auto& thread : core_->seal_threads)
    if (thread.joinable()) thread.join();
  // No link and no TAP reader is left to push into the lines.
  core_->to_tap_line.reset();
  core_->from_tap_line.reset();
}

void PeernetNode::setKeepAliveMs(int ms) { core_->keep_alive_ms = ms; }

const std::string& PeernetNode::tunnelAddress() const { return core_->options.tunnelAddress; }
std::string PeernetNode::mac() const { return core_->mac; }

void PeernetNode::stop() {
  std::vector<std::shared_ptr<Core::Live>> links;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    links = core_->history;
  }
  device_.dropLinks();
  // At once: the link threads may sit in a poll or a blocked send.
  for (auto& live : links)
    if (live->end.stop->load()) ::shutdown(live->end.fd, SHUT_RDWR);
}

int PeernetNode::linksInService() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return static_cast<int>(core_->active.size());
}

bool PeernetNode::waitForLinksInService(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(core_->mutex);
  return core_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return static_cast<int>(core_->active.size()) == n; });
}

std::vector<PeernetNodeLink> PeernetNode::links() const {
  std::vector<std::shared_ptr<Core::Live>> history;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    history = core_->history;
  }
  std::vector<PeernetNodeLink> out;
  for (const auto& live : history) out.push_back(live->snapshot());
  return out;
}

bool PeernetNode::waitForLinks(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(core_->mutex);
  return core_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return core_->history.size() >= n; });
}

std::uint64_t PeernetNode::framesToTap() const { return core_->to_tap; }
std::uint64_t PeernetNode::framesFromTap() const { return core_->from_tap; }

}  // namespace halvio::test
