// The far-end node against a bare phone made of raw sockets: the hello line
// and key exchange, the data check, frames carried to and from the kernel
// through the node's TAP device (an ARP request answered by the kernel),
// keep-alives, failures and the node's stop.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet/peernet_node.h"
#include "doubles/peernet_raw_node.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using raw::Form;
using raw::Sent;

constexpr const char* kPhoneMac = "\x02\x00\x00\x00\x00\x02";

std::string octets(const char* dotted) {
  in_addr address{};
  ::inet_pton(AF_INET, dotted, &address);
  return std::string(reinterpret_cast<const char*>(&address), 4);
}

// "Who has 5.1.2.3? Tell 5.0.0.2" from the phone's made-up MAC.
std::string arpRequest() {
  std::string frame(6, '\xff');
  frame += std::string(kPhoneMac, 6);
  frame += std::string("\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01", 10);
  frame += std::string(kPhoneMac, 6) + octets("5.0.0.2");
  frame += std::string(6, '\0') + octets("5.1.2.3");
  return frame;
}

// The phone's answer to the kernel's "who has 5.0.0.2?" (the kernel asks
// again before it stops sending to an address it has not heard from for a
// while); "" for any other frame.
std::string arpAnswerTo(const std::string& frame) {
  if (frame.size() < 42 || frame.compare(12, 2, "\x08\x06", 2) != 0 || frame[21] != 1 ||
      frame.compare(38, 4, octets("5.0.0.2")) != 0)
    return {};
  std::string reply = frame.substr(6, 6) + std::string(kPhoneMac, 6);
  reply += std::string("\x08\x06\x00\x01\x08\x00\x06\x04\x00\x02", 10);
  reply += std::string(kPhoneMac, 6) + octets("5.0.0.2");
  reply += frame.substr(22, 10);  // the asker's MAC and address
  return reply;
}

bool isArpReply(const std::string& frame) {
  return frame.size() >= 42 && frame.compare(12, 2, "\x08\x06", 2) == 0 && frame[21] == 2 &&
         frame.compare(28, 4, octets("5.1.2.3")) == 0;
}

std::string macText(const std::string& bytes) {
  char text[18];
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

std::uint16_t onesComplementSum(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                      static_cast<unsigned char>(bytes[i + 1]));
  if (bytes.size() % 2) sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.back()) << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::string withChecksum(std::string header, std::size_t at) {
  const std::uint16_t sum = onesComplementSum(header);
  header[at] = static_cast<char>(sum >> 8);
  header[at + 1] = static_cast<char>(sum & 0xFF);
  return header;
}

// An ICMP echo request numbered seq with `size` payload bytes from the phone
// (5.0.0.2) to 5.1.2.3, for the node's MAC (6 bytes).
std::string echoRequest(const std::string& node_mac, std::uint16_t seq, std::size_t size) {
  std::string icmp("\x08\x00\x00\x00\x4e\x4f", 6);
  icmp += static_cast<char>(seq >> 8);
  icmp += static_cast<char>(seq & 0xFF);
  for (std::size_t i = 0; i < size; ++i) icmp += static_cast<char>(seq + i);
  icmp = withChecksum(icmp, 2);
  const std::size_t total = 20 + icmp.size();
  std::string ip("\x45\x00", 2);
  ip += static_cast<char>(total >> 8);
  ip += static_cast<char>(total & 0xFF);
  ip += std::string("\x00\x00\x40\x00\x40\x01\x00\x00", 8) + octets("5.0.0.2") + octets("5.1.2.3");
  return node_mac + std::string(kPhoneMac, 6) + std::string("\x08\x00", 2) + withChecksum(ip, 10) + icmp;
}

// The number of an echo reply to the phone's requests; -1 for any other frame.
int echoReplyNumber(const std::string& frame) {
  if (frame.size() < 42 || frame.compare(12, 2, "\x08\x00", 2) != 0 || frame[23] != 1) return -1;
  const std::size_t icmp = 14 + static_cast<std::size_t>(frame[14] & 0x0F) * 4;
  if (frame.size() < icmp + 8 || frame[icmp] != 0 || frame.compare(icmp + 4, 2, "\x4e\x4f", 2) != 0)
    return -1;
  return static_cast<unsigned char>(frame[icmp + 6]) << 8 | static_cast<unsigned char>(frame[icmp + 7]);
}

// Frames the kernel dropped because the TAP's reader did not take them (its
// transmit drops in /proc/net/dev, which shows this network namespace).
std::uint64_t tapDropped(const std::string& tap) {
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name_field(line.substr(0, colon));
    std::string name;
    name_field >> name;
    if (name != tap) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t value = 0;
    // Receive: 8 fields; transmit: bytes, packets, errors, drops.
    for (int i = 0; i < 12; ++i) fields >> value;
    return value;
  }
  return 0;
}

// The phone's end of a link, spoken with raw sockets.
struct PhoneLink {
  int fd = -1;
  bool udp = false;
  std::unique_ptr<PeernetNodeCipher> send, receive;
  PeernetUnframer unframer;

  void put(const std::string& payload) {
    std::string bytes = send && payload.size() > 3 ? peernetSeal(*send, payload) : payload;
    raw::sendAll(fd, udp ? bytes : peernetFrame(bytes));
  }
  void putRaw(const std::string& bytes) { raw::sendAll(fd, bytes); }
  // The next payload (decrypted when keys are set); "" on time-out.
  std::string take(int timeout_ms, bool decrypt = true) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string payload;
    while (std::chrono::steady_clock::now() < until) {
      if (!udp && unframer.next(payload)) break;
      std::string got = raw::receive(fd, 50);
      if (got.empty()) continue;
      if (udp) {
        payload = got;
        break;
      }
      unframer.feed(got.data(), got.size());
    }
    if (payload.empty() || !decrypt || !receive || payload.size() <= 3) return payload;
    std::string frame;
    return peernetOpen(*receive, payload, frame) ? frame : std::string("undecryptable");
  }
  // Frames until an ARP reply came; "" when none did.
  std::string takeArpReply(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      const std::string frame = take(200);
      if (isArpReply(frame)) return frame;
    }
    return {};
  }
};

class PeernetNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    start();
  }
  void TearDown() override {
    node_.reset();
    if (link_.fd >= 0) ::close(link_.fd);
  }
  // A fresh service and node with options_.
  void start() {
    phone_.reset();
    node_.reset();
    server_ = std::make_unique<PeernetControlDouble>();
    server_->addUser("phone", "digest");
    server_->setTunnelAddress("5.0.0.2", "255.0.0.0");
    node_ = std::make_unique<PeernetNode>(*server_, options_);
    phone_ = std::make_unique<raw::Node>(server_->port(), "phone");
  }

  // The phone asks for a link of this kind and joins it (probes on UDP); the
  // connect information it got.
  Form join(bool udp, const std::string& enc_types) {
    raw::Pairs pairs = phone_->common(2, "X", "", udp ? 1 : 2, 0);
    pairs.emplace_back("enc_types", enc_types);
    pairs.emplace_back("conn_type", udp ? "1" : "0");
    phone_->request(sent_, udp, pairs);
    Form info = phone_->waitFor(4);
    if (info.empty()) return info;
    link_.udp = udp;
    if (udp) {
      link_.fd = sent_.fd;
      sent_.fd = -1;
      sockaddr_in node = raw::to(info["ip"], std::stoi(info["port"]));
      ::connect(link_.fd, reinterpret_cast<sockaddr*>(&node), sizeof node);
      raw::sendAll(link_.fd, kPeernetKeepAlive);
      EXPECT_EQ(kPeernetKeepAlive, raw::receive(link_.fd, 3000));
    } else if (phone_receive_buffer_ > 0) {
      // Set before it connects, so that the window it offers stays that small.
      link_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(link_.fd, SOL_SOCKET, SO_RCVBUF, &phone_receive_buffer_, sizeof phone_receive_buffer_);
      sockaddr_in node = raw::to(info["ip"], std::stoi(info["port"]));
      ::connect(link_.fd, reinterpret_cast<sockaddr*>(&node), sizeof node);
    } else {
      link_.fd = raw::dial(SOCK_STREAM, info["ip"], std::stoi(info["port"]));
    }
    return info;
  }

  // A TCP link of this offer joined, checked and in service, the kernel
  // behind the TAP asked for the node's MAC; that MAC (6 bytes), "" when a
  // step failed.
  std::string linkInService(const char* offer, int cipher) {
    if (link_.fd >= 0) ::close(link_.fd);
    link_ = PhoneLink();
    join(false, offer);
    if (link_.fd < 0) return {};
    hello(cipher);
    link_.put(kPeernetKeepAlive);
    if (link_.take(3000, false) != kPeernetKeepAlive || !node_->waitForLinksInService(1, 3000)) return {};
    link_.put(arpRequest());
    const std::string reply = link_.takeArpReply(3000);
    return reply.empty() ? std::string() : reply.substr(22, 6);
  }

  // The phone's hello with a fresh session key for cipher id (none for 0);
  // the node's hello back, its key unwrapped and both ciphers made.
  PeernetHello hello(int id, const std::string& username = "phone") {
    PeernetHello mine{username, "X", "02:00:00:00:00:02", ""};
    std::string key(PeernetNodeCipher::keyLength(id), '\0');
    if (!key.empty()) {
      RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), static_cast<int>(key.size()));
      mine.enc_key = peernetHex(peernetWrapKey(id, peernetDefaultWrappingKey(), key));
    }
    link_.putRaw(peernetHelloLine(mine));
    std::string line = raw::receive(link_.fd, 3000);
    PeernetHello theirs;
    if (!peernetParseHello(line, theirs)) return theirs;
    std::string wrapped, node_key;
    if (!key.empty() && peernetUnhex(theirs.enc_key, wrapped) &&
        peernetUnwrapKey(id, peernetDefaultWrappingKey(), wrapped, node_key)) {
      link_.send = PeernetNodeCipher::make(id, key);
      link_.receive = PeernetNodeCipher::make(id, node_key);
    }
    return theirs;
  }

  PeernetNodeOptions options_;
  int phone_receive_buffer_ = 0;  // the phone's TCP receive buffer; 0: the system's
  std::unique_ptr<PeernetControlDouble> server_;
  std::unique_ptr<PeernetNode> node_;
  std::unique_ptr<raw::Node> phone_;
  Sent sent_;
  PhoneLink link_;
};

// Each cipher over each transport: the hello carries the node's wrapped key,
// the probe is answered, and an ARP request reaches the kernel behind the
// TAP, whose answer comes back encrypted with the node's key.
TEST_F(PeernetNodeTest, CarriesFramesToTheKernelWithEachCipher) {
  struct Case {
    const char* name;
    bool udp;
    const char* offer;
    int cipher;
  };
  const Case cases[] = {
      {"TCP plain", false, "0-0", 0},      {"TCP cipher 1", false, "1-1", 1}, {"TCP cipher 2", false, "2-1", 2},
      {"TCP cipher 3", false, "3-1", 3},   {"TCP cipher 4", false, "4-1", 4}, {"UDP plain", true, "0-0", 0},
      {"UDP cipher 1", true, "1-1", 1},    {"UDP cipher 3", true, "3-1", 3},  {"UDP cipher 4", true, "4-1", 4},
  };
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (link_.fd >= 0) ::close(link_.fd);
    link_ = PhoneLink();
    const Form info = join(c.udp, c.offer);
    ASSERT_EQ(std::to_string(c.cipher), info.at("enc_type"));
    EXPECT_EQ("5.1.2.3", info.at("peer_ip"));
    ASSERT_GE(link_.fd, 0);
    const PeernetHello theirs = hello(c.cipher);
    EXPECT_EQ("X", theirs.username);
    EXPECT_EQ("phone", theirs.peer);
    EXPECT_EQ(node_->mac(), theirs.peer_mac);
    EXPECT_EQ(c.cipher != 0, !theirs.enc_key.empty());
    EXPECT_EQ(c.cipher != 0, link_.send != nullptr);
    // The data check: one probe out, one back.
    link_.put(kPeernetKeepAlive);
    EXPECT_EQ(kPeernetKeepAlive, link_.take(3000, false));
    ASSERT_TRUE(node_->waitForLinksInService(1, 3000));
    link_.put(arpRequest());
    const std::string reply = link_.takeArpReply(3000);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(node_->mac(), macText(reply.substr(22, 6)));
    EXPECT_EQ(std::string(kPhoneMac, 6), reply.substr(0, 6));
    ASSERT_TRUE(node_->waitForLinks(++served, 1000));
    const PeernetNodeLink seen = node_->links().back();
    EXPECT_EQ(c.cipher, seen.cipher);
    EXPECT_EQ(c.cipher != 0, seen.encrypted);
    EXPECT_EQ("02:00:00:00:00:02", seen.hello.peer_mac);
    EXPECT_EQ(1u, seen.probesAnswered);
    EXPECT_EQ(1u, seen.framesIn);
    EXPECT_GE(seen.framesOut, 1u);
    EXPECT_EQ(0u, seen.dropped);
    // The phone goes: the node leaves the link.
    phone_->call(phone_->common(9, "X", info.at("connection"), c.udp ? 1 : 2, 0));
    EXPECT_TRUE(node_->waitForLinksInService(0, 3000));
  }
  EXPECT_GT(node_->framesToTap(), 0u);
  EXPECT_GT(node_->framesFromTap(), 0u);
}

// What the node drops or refuses: frames that do not decrypt, a second probe
// (a keep-alive, not answered), a hello from another name, a key that does
// not unwrap.
TEST_F(PeernetNodeTest, DropsWhatDoesNotFitTheLink) {
  join(false, "3-1");
  hello(3);
  link_.put(kPeernetKeepAlive);
  ASSERT_EQ(kPeernetKeepAlive, link_.take(3000, false));
  ASSERT_TRUE(node_->waitForLinksInService(1, 3000));
  link_.put(kPeernetKeepAlive);  // a keep-alive now: not answered
  std::string sealed = peernetSeal(*link_.send, arpRequest());
  sealed.back() = static_cast<char>(sealed.back() ^ 1);  // the check byte no longer fits
  link_.putRaw(peernetFrame(sealed));
  link_.putRaw(peernetFrame(arpRequest() + "x"));  // plain: its trailer does not fit either
  EXPECT_EQ("", link_.take(500, false));
  PeernetNodeLink seen = node_->links().back();
  EXPECT_EQ(2u, seen.keepAlivesIn);
  EXPECT_EQ(1u, seen.probesAnswered);
  EXPECT_EQ(2u, seen.dropped);
  EXPECT_EQ(0u, seen.framesIn);
  ::close(link_.fd);
  link_ = PhoneLink();
  EXPECT_TRUE(node_->waitForLinksInService(0, 3000));

  struct Case {
    const char* name;
    std::string line;
    const char* failure;
  };
  const std::string good_key = peernetHex(peernetWrapKey(3, peernetDefaultWrappingKey(), std::string(16, 'k')));
  const Case cases[] = {
      {"another name", "username=intruder&peer=X&enc_key=" + good_key + "\n", "hello names another node"},
      {"a key too short", "username=phone&peer=X&enc_key=00ff\n", "session key does not unwrap"},
      {"a key that is no hex", "username=phone&peer=X&enc_key=" + std::string(32, 'g') + "\n",
       "session key does not unwrap"},
      {"no username", "peer=X\n", "hello names another node"},
  };
  std::size_t served = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    join(false, "3-1");
    link_.putRaw(c.line);
    EXPECT_EQ("", raw::receive(link_.fd, 3000));  // no hello back: the link ends
    ASSERT_TRUE(node_->waitForLinks(++served, 1000));
    EXPECT_EQ(c.failure, node_->links().back().failure);
    EXPECT_FALSE(node_->links().back().inService);
    ::close(link_.fd);
    link_ = PhoneLink();
  }
}

TEST_F(PeernetNodeTest, NoHelloWithinItsTimeEndsTheLink) {
  options_.helloTimeoutMs = 300;
  start();
  join(false, "0-0");
  EXPECT_EQ("", raw::receive(link_.fd, 3000));
  ASSERT_TRUE(node_->waitForLinks(1, 1000));
  EXPECT_EQ("no hello", node_->links().back().failure);
}

TEST_F(PeernetNodeTest, SendsKeepAlivesWhenSilent) {
  options_.keepAliveMs = 200;
  start();
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp);
    if (link_.fd >= 0) ::close(link_.fd);
    link_ = PhoneLink();
    join(udp, "0-0");
    hello(0);
    link_.put(kPeernetKeepAlive);
    ASSERT_EQ(kPeernetKeepAlive, link_.take(3000, false));
    // Framed on TCP (00 00 02 FF FF 00), bare on UDP, one per silent period.
    const std::string expected = udp ? kPeernetKeepAlive : peernetFrame(kPeernetKeepAlive);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(expected, raw::receive(link_.fd, 1000));
    EXPECT_GE(node_->links().back().keepAlivesOut, 2u);
  }
}

// Stopped, the node drops its link at once and says nothing to the server;
// a later link works.
TEST_F(PeernetNodeTest, StopDropsTheLinkAndALaterOneWorks) {
  const Form info = join(false, "4-1");
  hello(4);
  link_.put(kPeernetKeepAlive);
  ASSERT_EQ(kPeernetKeepAlive, link_.take(3000, false));
  ASSERT_TRUE(node_->waitForLinksInService(1, 3000));
  const auto begin = std::chrono::steady_clock::now();
  node_->stop();
  pollfd entry{link_.fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&entry, 1, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ("", raw::receive(link_.fd, 100));  // the end of the stream
  EXPECT_TRUE(node_->waitForLinksInService(0, 1000));
  for (const auto& line : server_->linesSentTo("phone")) EXPECT_NE("10", line.at("command"));  // nobody told
  ::close(link_.fd);
  link_ = PhoneLink();

  join(false, "4-1");
  hello(4);
  link_.put(kPeernetKeepAlive);
  ASSERT_EQ(kPeernetKeepAlive, link_.take(3000, false));
  link_.put(arpRequest());
  EXPECT_FALSE(link_.takeArpReply(3000).empty());
  (void)info;
}

// The kernel's frames reach the phone whole and in the order it sent them,
// while the node seals several batches side by side: waves of echo
// requests, whose replies the node reads in batches of a few frames each,
// with every cipher (2 sealed in sending order by the link's own instance).
TEST_F(PeernetNodeTest, KeepsTheOrderOfFramesWhileBatchesAreSealed) {
  struct Case {
    const char* name;
    const char* offer;
    int cipher;
  };
  const Case cases[] = {
      {"plain", "0-0", 0}, {"cipher 1", "1-1", 1}, {"cipher 2", "2-1", 2}, {"cipher 3", "3-1", 3}, {"cipher 4", "4-1", 4},
  };
  // Less than the TAP holds for its reader, so that the kernel drops none.
  constexpr int kWaves = 5, kPerWave = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node_mac = linkInService(c.offer, c.cipher);
    ASSERT_EQ(6u, node_mac.size());
    int next = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
      for (int i = 0; i < kPerWave; ++i)
        link_.put(echoRequest(node_mac, static_cast<std::uint16_t>(wave * kPerWave + i), 1200));
      while (next < (wave + 1) * kPerWave) {
        const std::string frame = link_.take(5000);
        ASSERT_FALSE(frame.empty()) << "reply " << next << " did not come";
        ASSERT_NE("undecryptable", frame) << "after reply " << next;
        const int number = echoReplyNumber(frame);
        if (number < 0) {  // another frame of the kernel's: its questions are answered, as a host does
          const std::string answer = arpAnswerTo(frame);
          if (!answer.empty()) link_.put(answer);
          continue;
        }
        ASSERT_EQ(next, number);
        ++next;
      }
    }
    EXPECT_EQ(0u, node_->links().back().dropped);
    ::close(link_.fd);
    link_ = PhoneLink();
    EXPECT_TRUE(node_->waitForLinksInService(0, 3000));
  }
}

// The node ends at once while frames are on their way to the phone: with
// batches being sealed, and with batches queued behind a link that takes
// nothing more (a phone that does not read, with a small receive buffer).
TEST_F(PeernetNodeTest, EndsWhileBatchesAreSealedOrQueued) {
  struct Case {
    const char* name;
    bool phone_reads;
  };
  const Case cases[] = {{"batches being sealed", true}, {"batches queued", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone_receive_buffer_ = c.phone_reads ? 0 : 4096;
    start();
    const std::string node_mac = linkInService("3-1", 3);
    ASSERT_EQ(6u, node_mac.size());
    // The phone sends echo requests until the node is gone.
    std::atomic<bool> done{false};
    const int fd = link_.fd;
    PeernetNodeCipher& seal = *link_.send;
    std::thread flood([&done, fd, &seal, &node_mac] {
      for (std::uint16_t seq = 0; !done; ++seq) {
        const std::string bytes = peernetFrame(peernetSeal(seal, echoRequest(node_mac, seq, 1200)));
        std::size_t sent = 0;
        while (sent < bytes.size() && !done) {
          pollfd entry{fd, POLLOUT, 0};
          if (::poll(&entry, 1, 50) <= 0) continue;
          const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EINTR) return;
          if (n > 0) sent += static_cast<std::size_t>(n);
        }
      }
    });
    // Replies flow (the phone reads a good many), or the node is held: its
    // link takes nothing more, its batches wait as many as may, and the
    // kernel drops what its TAP thread no longer reads.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int replies = 0;
    const auto ready = [&] { return c.phone_reads ? replies >= 1000 : tapDropped(options_.tap) > 0; };
    while (!ready() && std::chrono::steady_clock::now() < until) {
      if (!c.phone_reads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (echoReplyNumber(link_.take(1000)) >= 0) {
        ++replies;
      }
    }
    EXPECT_TRUE(ready());
    node_.reset();
    done = true;
    flood.join();
  }
}

// The node connects (the phone accepted) and checks the link itself.
TEST_F(PeernetNodeTest, ConnectingNodeSendsItsHelloAndProbesFirst) {
  server_->setRequesterRole(1);
  raw::Pairs pairs = phone_->common(2, "X", "", 2, 0);
  pairs.emplace_back("enc_types", "1-1");
  pairs.emplace_back("conn_type", "0");
  phone_->request(sent_, false, pairs);
  ASSERT_FALSE(phone_->waitFor(4).empty());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in self = raw::to("127.0.0.1", sent_.port + 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&self), sizeof self));
  ::listen(listener, 1);
  link_.fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(link_.fd, 0);
  // Its hello comes first, unasked.
  const std::string line = raw::receive(link_.fd, 3000);
  PeernetHello theirs;
  ASSERT_TRUE(peernetParseHello(line, theirs));
  EXPECT_EQ("X", theirs.username);
  EXPECT_EQ(48u, theirs.enc_key.size());  // 24 wrapped bytes
  std::string key(24, '\x5a'), wrapped, node_key;
  link_.putRaw(peernetHelloLine({"phone", "X", "", peernetHex(peernetWrapKey(1, peernetDefaultWrappingKey(), key))}));
  ASSERT_TRUE(peernetUnhex(theirs.enc_key, wrapped));
  ASSERT_TRUE(peernetUnwrapKey(1, peernetDefaultWrappingKey(), wrapped, node_key));
  link_.send = PeernetNodeCipher::make(1, key);
  link_.receive = PeernetNodeCipher::make(1, node_key);
  // Then its probe, which the phone answers; only then is the link in service.
  EXPECT_EQ(kPeernetKeepAlive, link_.take(3000, false));
  EXPECT_EQ(0, node_->linksInService());
  link_.put(kPeernetKeepAlive);
  ASSERT_TRUE(node_->waitForLinksInService(1, 3000));
  link_.put(arpRequest());
  EXPECT_FALSE(link_.takeArpReply(3000).empty());
}

}  // namespace
}  // namespace halvio::test
