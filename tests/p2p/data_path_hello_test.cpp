// The hello exchange of a peer link between two records of ours over real
// sockets (a stream socket pair, and UDP on 127.0.0.1), and against a far
// end the test writes by hand: names, session keys wrapped with the shared
// key and unwrapped by the other end, the link's ciphers, and the lines that
// must fail the exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/p2p_params.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/text_coding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using halvio::test::LogCapture;

// Two sockets joined to each other (stream pair or UDP on 127.0.0.1).
struct Joined : halvio::test::JoinedSockets {
  explicit Joined(int transport) : JoinedSockets(transport == P2P_TCP) {}
  void farWrites(const std::string& bytes) const { ::send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What reached the far end within timeout_ms.
  std::string farReads(int timeout_ms) const {
    std::string out;
    pollfd entry{far, POLLIN, 0};
    while (::poll(&entry, 1, timeout_ms) > 0) {
      char buffer[4096];
      const ssize_t n = ::recv(far, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      timeout_ms = 20;
    }
    return out;
  }
};

class LinkHello : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = p2p_new();
    ASSERT_EQ(0, p2p_init(context_));
    p2p_timing().hello_timeout_ms = 300;
  }
  void TearDown() override {
    for (p2pconn* record : records_) {
      p2pconn_release_keys(record);
      delete record;
    }
    p2p_destroy(context_);
    delete context_;
    p2p_params_defaults();
    p2p_timing().hello_timeout_ms = 3000;
  }

  // A record of this node (me) for its peer. enc_state: 0 off, 1 wanted, 4
  // with the server's choice enc_type (and then its session key).
  p2pconn* record(const char* me, const char* peer, int enc_state = 0, int enc_type = 0, int transport = P2P_TCP) {
    auto* r = new p2pconn();
    records_.push_back(r);
    r->context = context_;
    r->my_name = r->connect_as = me;
    r->peer = peer;
    r->conn_type = transport;
    r->enc_state = enc_state;
    r->enc_type = enc_type;
    if (enc_state > 1) {
      EXPECT_TRUE(p2pconn_make_session_key(r));
    }
    return r;
  }

  // The connecting side a (link role 0) and the accepting side b (1) at once.
  std::pair<bool, bool> exchange(p2pconn* a, p2pconn* b, const Joined& link, int transport) {
    bool ok_a = false;
    std::thread connecting([&] { ok_a = p2pconn_hello(a, link.near, 0, transport, "127.0.0.1", 1, nullptr); });
    const bool ok_b = p2pconn_hello(b, link.far, 1, transport, "127.0.0.1", 2, nullptr);
    connecting.join();
    return {ok_a, ok_b};
  }

  p2p_context* context_ = nullptr;
  std::vector<p2pconn*> records_;
};

struct HelloCipherCase {
  const char* name;
  int cipher;
  int transport;
  std::uint32_t key_len;
};

class LinkHelloCiphers : public LinkHello, public ::testing::WithParamInterface<HelloCipherCase> {};

// Each end unwraps the other's session key; each encrypts with its own key
// and decrypts with the other's.
TEST_P(LinkHelloCiphers, KeysAreExchangedAndTheLinkCiphersAgree) {
  const HelloCipherCase& c = GetParam();
  p2pconn* a = record("alice", "dev1", 4, c.cipher, c.transport);
  p2pconn* b = record("dev1", "alice", 4, c.cipher, c.transport);
  ASSERT_EQ(3, a->enc_state);
  ASSERT_EQ(c.key_len, a->key_len);
  ASSERT_NE(a->my_key, b->my_key);
  Joined link(c.transport);
  const auto [ok_a, ok_b] = exchange(a, b, link, c.transport);
  ASSERT_TRUE(ok_a);
  ASSERT_TRUE(ok_b);
  for (auto [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
    EXPECT_EQ(4, self->enc_state);
    EXPECT_TRUE(self->enc_active);
    EXPECT_NE(nullptr, self->send_engine);
    EXPECT_NE(nullptr, self->recv_engine);
    EXPECT_EQ(c.key_len, self->peer_key.size());
    EXPECT_EQ(other->my_key, self->peer_key);
    // 64 bytes: whole blocks of every cipher, so the frame comes back as it was.
    Bytes frame(64);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 3 + c.cipher);
    const Bytes payload = p2pconn_encrypt(self, frame.data(), frame.size());
    ASSERT_FALSE(payload.empty());
    EXPECT_NE(Bytes(payload.begin(), payload.begin() + 64), frame);
    Bytes back;
    ASSERT_TRUE(p2pconn_decrypt(other, payload.data(), payload.size(), &back));
    EXPECT_EQ(back, frame);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, LinkHelloCiphers,
                         ::testing::Values(HelloCipherCase{"des_blocks_tcp", 1, P2P_TCP, 24},
                                           HelloCipherCase{"aes_running_tcp", 2, P2P_TCP, 16},
                                           HelloCipherCase{"aes_cfb_tcp", 3, P2P_TCP, 16},
                                           HelloCipherCase{"des_cfb_tcp", 4, P2P_TCP, 24},
                                           HelloCipherCase{"des_blocks_udp", 1, P2P_UDP, 24},
                                           HelloCipherCase{"aes_cfb_udp", 3, P2P_UDP, 16},
                                           HelloCipherCase{"des_cfb_udp", 4, P2P_UDP, 24}),
                         [](const ::testing::TestParamInfo<HelloCipherCase>& tested) { return tested.param.name; });

// Encryption off, or on with no cipher chosen: no key is sent, none is made,
// frames travel in plain.
TEST_F(LinkHello, WithoutACipherNoKeyIsSentAndTheLinkStaysPlain) {
  struct Case {
    const char* what;
    int enc_state;
  };
  for (const Case& c : {Case{"encryption off", 0}, Case{"cipher 0 chosen", 4}}) {
    p2pconn* a = record("alice", "dev1", c.enc_state, 0);
    p2pconn* b = record("dev1", "alice", c.enc_state, 0);
    EXPECT_TRUE(a->my_key.empty()) << c.what;
    EXPECT_EQ(c.enc_state, a->enc_state) << c.what;
    const std::string line = p2pconn_hello_line(a);
    EXPECT_EQ("username=alice&peer=dev1\n", line) << c.what;
    Joined link(P2P_TCP);
    const auto [ok_a, ok_b] = exchange(a, b, link, P2P_TCP);
    EXPECT_TRUE(ok_a && ok_b) << c.what;
    EXPECT_FALSE(a->enc_active) << c.what;
    EXPECT_FALSE(b->enc_active) << c.what;
    EXPECT_EQ(nullptr, a->send_engine) << c.what;
  }
}

// With encryption off a received key is ignored.
TEST_F(LinkHello, AKeyOfferedToAnEndWithoutEncryptionIsIgnored) {
  p2pconn* b = record("dev1", "alice", 0, 0);
  Joined link(P2P_TCP);
  link.farWrites("username=alice&peer=dev1&enc_key=00112233445566778899aabbccddeeff\n");
  EXPECT_TRUE(p2pconn_hello(b, link.near, 1, P2P_TCP, "127.0.0.1", 1, nullptr));
  EXPECT_TRUE(b->peer_key.empty());
  EXPECT_FALSE(b->enc_active);
  EXPECT_EQ("username=dev1&peer=alice\n", link.farReads(500));
}

// The line names the connecting node; only the record's peer may (letter case
// aside), and only a line that arrives whole within the time-out counts.
TEST_F(LinkHello, TheAcceptingEndTakesOnlyItsPeersWholeLine) {
  struct Case {
    const char* what;
    std::string written;
    bool ok;
  };
  const Case cases[] = {
      {"same name", "username=alice&peer=dev1\n", true},
      {"other letter case", "username=ALICE&peer=dev1\n", true},
      {"carriage return before the line feed", "username=alice&peer=dev1\r\n", true},
      {"other node", "username=mallory&peer=dev1\n", false},
      {"no user name", "peer=dev1&username\n", false},
      {"no line end in time", "username=alice&peer=dev1", false},
      {"line too long", "username=alice&peer=dev1&x=" + std::string(3000, 'x') + "\n", false},
      {"peer closes at once", "", false},
  };
  for (const Case& c : cases) {
    p2pconn* b = record("dev1", "alice");
    Joined link(P2P_TCP);
    if (!c.written.empty()) link.farWrites(c.written);
    if (c.written.empty()) ::shutdown(link.far, SHUT_WR);
    const std::int64_t start = mono_ms();
    EXPECT_EQ(c.ok, p2pconn_hello(b, link.near, 1, P2P_TCP, "127.0.0.1", 1, nullptr)) << c.what;
    EXPECT_LT(mono_ms() - start, 2000) << c.what;
    // The accepting end answers only a line it took.
    EXPECT_EQ(c.ok ? "username=dev1&peer=alice\n" : "", link.farReads(c.ok ? 500 : 50)) << c.what;
  }
}

// Only the accepting end of a direct TCP link bounds its wait by the hello
// time-out (300 ms here). The connecting end, and an accepting end whose
// partner comes through the relay or over UDP, take a partner that greets
// after that time (here once 600 ms have passed), and give up when their
// record fails (the try's own readiness time-out records its error).
TEST_F(LinkHello, OnlyTheDirectTcpAcceptorBoundsItsWaitByTheHelloTimeOut) {
  struct Case {
    const char* what;
    int role;
    int transport;
    bool assisted;
  };
  const Case cases[] = {{"connecting end over TCP", 0, P2P_TCP, false},
                        {"accepting end, relayed TCP", 1, P2P_TCP, true},
                        {"accepting end over UDP", 1, P2P_UDP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      p2pconn* b = record("alice", "dev1", 0, 0, c.transport);
      b->assisted = c.assisted;
      Joined link(c.transport);
      std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        link.farWrites("username=dev1&peer=alice\n");
      });
      EXPECT_TRUE(p2pconn_hello(b, link.near, c.role, c.transport, "127.0.0.1", 1, nullptr));
      late.join();
    }
    {
      p2pconn* b = record("alice", "dev1", 0, 0, c.transport);
      b->assisted = c.assisted;
      Joined link(c.transport);
      std::thread failing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p2pconn_set_error(b, P2P_ERR_LINK_TIMEOUT, nullptr);
      });
      EXPECT_FALSE(p2pconn_hello(b, link.near, c.role, c.transport, "127.0.0.1", 1, nullptr));
      failing.join();
    }
  }
}

// The connecting end sends first and fails on a reply that names another node.
TEST_F(LinkHello, TheConnectingEndRefusesAReplyFromAnotherNode) {
  p2pconn* a = record("alice", "dev1");
  p2pconn* b = record("eve", "alice");  // takes alice's line, answers as eve
  Joined link(P2P_TCP);
  const auto [ok_a, ok_b] = exchange(a, b, link, P2P_TCP);
  EXPECT_FALSE(ok_a);
  EXPECT_TRUE(ok_b);
}

// A key that does not unwrap to a whole session key fails the exchange.
TEST_F(LinkHello, AKeyThatDoesNotUnwrapFailsTheExchange) {
  struct Case {
    const char* what;
    int cipher;
    std::string enc_key;
  };
  const Case cases[] = {
      {"shorter than the key", 3, "abcd"},
      {"empty", 3, ""},
      {"not hexadecimal", 3, std::string(32, 'z')},
      {"not whole blocks for DES blocks", 1, std::string(40, 'a')},
  };
  for (const Case& c : cases) {
    p2pconn* b = record("dev1", "alice", 4, c.cipher);
    Joined link(P2P_TCP);
    link.farWrites("username=alice&peer=dev1&enc_key=" + c.enc_key + "\n");
    EXPECT_FALSE(p2pconn_hello(b, link.near, 1, P2P_TCP, "127.0.0.1", 1, nullptr)) << c.what;
    EXPECT_TRUE(b->peer_key.empty()) << c.what;
    EXPECT_FALSE(b->enc_active) << c.what;
  }
}

// The key made for the chosen cipher is wrapped with the shared key: the far
// end unwraps it with the same cipher keyed with the configured value.
TEST_F(LinkHello, TheSessionKeyIsWrappedWithTheConfiguredSharedKey) {
  const std::string other = std::string(62, '0') + "42";
  for (const char* wrap : {P2P_DEFAULT_WRAP_KEY, other.c_str()}) {
    ASSERT_EQ(0, p2p_set_param_str("enc_wrap_key", wrap));
    p2pconn* a = record("alice", "dev1", 4, 3);
    const std::string shared = hex_decode(wrap);
    p2p_cipher* unwrap = cipher_engine_open(&context_->engines, 3,
                                            reinterpret_cast<const std::uint8_t*>(shared.data()), shared.size());
    ASSERT_NE(nullptr, unwrap);
    Bytes key(a->my_key_wrapped.size());
    ASSERT_EQ(16u, unwrap->decrypt(a->my_key_wrapped.data(), 16, key.data(), 16, unwrap));
    cipher_engine_close(&context_->engines, unwrap);
    EXPECT_EQ(a->my_key, key);
    const std::string line = p2pconn_hello_line(a);
    EXPECT_EQ("username=alice&peer=dev1&enc_key=" + hex_encode(a->my_key_wrapped.data(), 16) + "\n", line);
  }
  // Anything but 64 hexadecimal digits is refused and changes nothing.
  for (const std::string& bad : {std::string(63, '1'), std::string(64, 'g'), std::string(66, '1'), std::string()})
    EXPECT_EQ(-1, p2p_set_param_str("enc_wrap_key", bad.c_str())) << bad;
  EXPECT_EQ(hex_decode(other), std::string(reinterpret_cast<const char*>(p2p_param_wrap_key().data()), 32));
  p2p_params_defaults();
  EXPECT_EQ(hex_decode(P2P_DEFAULT_WRAP_KEY),
            std::string(reinterpret_cast<const char*>(p2p_param_wrap_key().data()), 32));
}

// Session keys are fresh random bytes for every record.
TEST_F(LinkHello, EverySessionKeyIsFresh) {
  std::vector<Bytes> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(record("alice", "dev1", 4, 4)->my_key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(24u, keys[i].size());
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
  }
}

// No key, plain or wrapped, reaches the log, even at its most detailed level.
TEST_F(LinkHello, KeysNeverReachTheLog) {
  p2pconn* a = record("alice", "dev1", 4, 1);
  p2pconn* b = record("dev1", "alice", 4, 1);
  Joined link(P2P_TCP);
  std::string logged;
  {
    LogCapture capture(0);
    const auto [ok_a, ok_b] = exchange(a, b, link, P2P_TCP);
    ASSERT_TRUE(ok_a && ok_b);
    logged = capture.all();
  }
  EXPECT_NE(std::string::npos, logged.find("pcstr username=alice&peer=dev1&enc_key=***"));
  EXPECT_NE(std::string::npos, logged.find("peer enc key ********"));
  for (p2pconn* r : {a, b}) {
    EXPECT_EQ(std::string::npos, logged.find(hex_encode(r->my_key.data(), r->my_key.size())));
    EXPECT_EQ(std::string::npos, logged.find(hex_encode(r->my_key_wrapped.data(), r->my_key_wrapped.size())));
    EXPECT_EQ(std::string::npos, logged.find(hex_encode(r->my_key.data(), 8)));
  }
}

// The line is read up to its end and no further: frames that follow it on
// the stream stay for the link's reader.
TEST_F(LinkHello, NothingPastTheLineIsRead) {
  p2pconn* b = record("dev1", "alice");
  Joined link(P2P_TCP);
  link.farWrites(std::string("username=alice&peer=dev1\n\x00\x00\x02\xFF\xFF\x00", 31));
  ASSERT_TRUE(p2pconn_hello(b, link.near, 1, P2P_TCP, "127.0.0.1", 1, nullptr));
  char rest[16];
  EXPECT_EQ(6, ::recv(link.near, rest, sizeof rest, MSG_DONTWAIT));
}

// On UDP the line is one datagram; probes and the punch before it are passed over.
TEST_F(LinkHello, OverUdpProbesBeforeTheLineArePassedOver) {
  p2pconn* b = record("dev1", "alice", 0, 0, P2P_UDP);
  Joined link(P2P_UDP);
  link.farWrites("\xFF\xFF\xFF");
  link.farWrites("\xFF\xFF");
  link.farWrites("username=alice&peer=dev1\n");
  EXPECT_TRUE(p2pconn_hello(b, link.near, 1, P2P_UDP, "127.0.0.1", 1, nullptr));
  EXPECT_EQ("username=dev1&peer=alice\n", link.farReads(500));
}

// A well-formed MAC from the peer is kept; anything else is not.
TEST_F(LinkHello, ThePeersMacIsKeptWhenWellFormed) {
  struct Case {
    const char* mac;
    const char* kept;
  };
  const Case cases[] = {{"02:1a:ff:00:9B:10", "02:1a:ff:00:9B:10"}, {"02:1a:ff:00:9b", ""}, {"not%20a%20mac", ""}};
  for (const Case& c : cases) {
    p2pconn* b = record("dev1", "alice");
    EXPECT_TRUE(p2pconn_hello_parse(b, std::string("username=alice&peer=dev1&peer_mac=") + c.mac));
    EXPECT_EQ(c.kept, b->peer_mac) << c.mac;
  }
}

}  // namespace
