// A peer link in service, against a far end the test plays on real sockets
// (a stream socket pair, UDP on 127.0.0.1): the data check, the route into a
// packet router over the user-space stack (an ARP request from the peer is
// answered by the stack through the link), the connected message, statuses
// 12 to 16, keep-alives, the frames on the wire, and the release.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/adapter_test_support.h"
#include "p2p/conn_test_support.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/router.h"
#include "p2p/util/p2p_time.h"

using namespace halvio::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kKeepAlive{0xFF, 0xFF};
const Bytes kFramedKeepAlive{0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00};

// The far end of a link: a socket joined to the record's, reading and
// writing payloads (framed on TCP, one per datagram on UDP).
class FarEnd {
 public:
  explicit FarEnd(int transport) : transport_(transport), pair_(transport == P2P_TCP) {}
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // The near socket, handed to a record (which closes it).
  int takeNear() {
    const int fd = pair_.near;
    pair_.near = -1;
    return fd;
  }
  int fd() const { return pair_.far; }

  void sendPayload(const Bytes& payload) const {
    const Bytes bytes = transport_ == P2P_TCP ? p2p_frame_wrap(payload.data(), payload.size()) : payload;
    ::send(pair_.far, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The next payload within timeout_ms; false on time-out or close.
  bool next(Bytes* out, int timeout_ms) {
    const std::int64_t until = mono_ms() + timeout_ms;
    while (queue_.empty()) {
      const std::int64_t left = until - mono_ms();
      if (left <= 0) return false;
      pollfd entry{pair_.far, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(pair_.far, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      if (transport_ == P2P_UDP) {
        queue_.emplace_back(buffer, buffer + n);
      } else {
        p2p_unframe(partial_, buffer, static_cast<std::size_t>(n), collect, &queue_);
      }
    }
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }
  // The next payload that is not a keep-alive and passes the filter.
  bool nextMatching(const std::function<bool(const Bytes&)>& match, int timeout_ms, Bytes* out = nullptr) {
    const std::int64_t until = mono_ms() + timeout_ms;
    Bytes payload;
    while (mono_ms() < until && next(&payload, static_cast<int>(until - mono_ms()))) {
      if (payload != kKeepAlive && match(payload)) {
        if (out != nullptr) *out = payload;
        return true;
      }
    }
    return false;
  }
  // Raw bytes that reached this end within timeout_ms.
  Bytes raw(int timeout_ms) const {
    Bytes out;
    pollfd entry{pair_.far, POLLIN, 0};
    while (::poll(&entry, 1, timeout_ms) > 0) {
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(pair_.far, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
      if (transport_ == P2P_UDP) break;  // one datagram
      timeout_ms = 20;
    }
    return out;
  }
  // True when the other end closed within timeout_ms (queued bytes skipped).
  bool closedWithin(int timeout_ms) const {
    const std::int64_t until = mono_ms() + timeout_ms;
    for (;;) {
      const std::int64_t left = until - mono_ms();
      if (left <= 0) return false;
      pollfd entry{pair_.far, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
      std::uint8_t buffer[4096];
      if (::recv(pair_.far, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

 private:
  static void collect(const std::uint8_t* payload, std::size_t length, void* user) {
    static_cast<std::deque<Bytes>*>(user)->emplace_back(payload, payload + length);
  }
  int transport_;
  JoinedSockets pair_;
  Bytes partial_;
  std::deque<Bytes> queue_;
};

const std::uint32_t kStackAddress = ipv4("5.0.0.2");
const std::uint32_t kPeerAddress = ipv4("5.0.0.10");

bool isArpReply(const Bytes& payload) { return isArp(payload, 2, kStackAddress, kPeerAddress); }

class LinkService : public ConnFixture {
 protected:
  void SetUp() override {
    ConnFixture::SetUp();
    p2p_timings& t = p2p_timing();
    t.data_check_unit_ms = 50;
    t.idle_unit_ms = 400;
    t.alive_tick_ms = 20;
    adapter_ = p2p_adapter_new();
    ASSERT_NE(nullptr, adapter_);
    p2p_adapter_open(adapter_, nullptr, nullptr);
    p2p_adapter_configure(adapter_, "5.0.0.2", "255.0.0.0");
    router_ = router_new();
    router_init(router_, context_);
    ASSERT_EQ(0, router_start(router_, adapter_));
    context_->router = router_;
  }
  void TearDown() override {
    for (p2pconn* far : far_records_) {
      p2pconn_release_keys(far);
      delete far;
    }
    ConnFixture::TearDown();  // every record is closed: their routes go
    router_free(router_);
    p2p_adapter_mark_closed(adapter_);
    p2p_adapter_close(adapter_);
    p2p_adapter_free(adapter_);
    p2p_timing().idle_unit_ms = 15000;
    p2p_timing().alive_tick_ms = 500;
  }

  // The record of the link to kPeer on this end, waiting in phase 3 as a
  // link thread finds it, with the server's cipher choice.
  p2pconn* nearRecord(int role, int transport, int sock, int enc_type = 0) {
    auto* r = new p2pconn();
    r->context = context_;
    r->peer = kPeer;
    r->my_name = r->connect_as = kUser;
    r->nconn = "77";
    r->conn_type = transport;
    r->role = role;
    r->peer_ip = "5.0.0.10";
    r->phase = P2P_PHASE_READY;
    r->status = 11;
    r->enc_state = enc_type != 0 ? 4 : 0;
    r->enc_type = enc_type;
    if (enc_type != 0) {
      EXPECT_TRUE(p2pconn_make_session_key(r));
    }
    r->sock = sock;
    std::lock_guard<std::recursive_mutex> lock(context_->conn_lock);
    context_->conns.push_back(r);
    return r;
  }
  // The far end's own record (for its keys and ciphers only).
  p2pconn* farRecord(int transport, int sock, int enc_type) {
    auto* r = new p2pconn();
    far_records_.push_back(r);
    r->context = context_;
    r->peer = kUser;
    r->my_name = r->connect_as = kPeer;
    r->conn_type = transport;
    r->enc_state = 4;
    r->enc_type = enc_type;
    EXPECT_TRUE(p2pconn_make_session_key(r));
    r->sock = sock;
    return r;
  }
  // Runs the link in service on the record's link thread (joined by its release).
  void startService(p2pconn* record) {
    std::lock_guard<std::mutex> lock(record->thread_lock);
    record->connect_thread = std::thread([this, record] {
      service_tid_ = ::gettid();
      p2pconn_in_service(record, nullptr);
    });
  }
  // How often the link's thread and the route's went to sleep so far.
  long linkSleeps() const {
    const pid_t service = service_tid_;
    return sleepsOfThreads(
        [service](const std::string& name, pid_t tid) { return tid == service || name == "router route"; });
  }
  int errorOf(p2pconn* record) {
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    return record->error ? record->error_code : 0;
  }
  std::string connectedCommand() { return "command=8&connection=77&conn_try=0&conn_dir=0"; }

  p2p_adapter* adapter_ = nullptr;
  p2p_router* router_ = nullptr;
  std::vector<p2pconn*> far_records_;
  std::atomic<pid_t> service_tid_{0};
};

// ---------------------------------------------------------------- in service

class LinkServiceTransports : public LinkService, public ::testing::WithParamInterface<int> {};

TEST_P(LinkServiceTransports, LinkComesIntoServiceCarriesFramesAndIsKeptAlive) {
  const int transport = GetParam();
  p2p_set_ctx_param_int(context_, "connection_data_num", 3);  // UDP checks once whatever it says
  FarEnd far(transport);
  p2pconn* record = nearRecord(0, transport, far.takeNear());
  startService(record);

  // The data check: the connecting end probes, the far end answers.
  const int rounds = transport == P2P_TCP ? 3 : 1;
  for (int round = 0; round < rounds; ++round) {
    Bytes wire = far.raw(2000);
    EXPECT_EQ(transport == P2P_TCP ? kFramedKeepAlive : kKeepAlive, wire) << round;
    far.sendPayload(kKeepAlive);
  }
  ASSERT_TRUE(waitForStatus(15, 5000));
  EXPECT_TRUE(server_.waitForCommand(8, 1, 2000));  // the connected message
  EXPECT_EQ(1, router_route_count(router_));
  EXPECT_EQ(15, statusOf());
  dispatch(connectedCommand());
  EXPECT_TRUE(waitForStatus(16, 2000));

  // While nothing moves, the link's thread sleeps until its keep-alive is
  // due (every 400 ms here) and the route's until a frame comes: a few
  // wake-ups in two seconds where naps of 10 ms and waits of 100 ms made
  // hundreds.
  const long sleeps = linkSleeps();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(linkSleeps() - sleeps, 30);

  // An ARP request from the peer's address is answered by the stack, back
  // through the route and the link.
  far.sendPayload(arpFrame(1, kPeerAddress, kStackAddress));
  EXPECT_TRUE(far.nextMatching(isArpReply, 3000));

  // Silence on the link: a keep-alive goes out.
  Bytes payload;
  const std::int64_t start = mono_ms();
  bool kept_alive = false;
  while (!kept_alive && far.next(&payload, 3000)) kept_alive = payload == kKeepAlive;
  EXPECT_TRUE(kept_alive);
  EXPECT_LT(mono_ms() - start, 3000);

  // One from the peer counts as received.
  record->last_recv_ms = 0;
  far.sendPayload(kKeepAlive);
  EXPECT_TRUE(waitUntil([&] { return record->last_recv_ms > 0; }, 2000));

  // Closing removes the route and ends the link quickly.
  const std::int64_t closing = mono_ms();
  EXPECT_EQ(0, p2pconn_destroy(context_, kPeer));
  EXPECT_LT(mono_ms() - closing, 1000);
  EXPECT_EQ(0, router_route_count(router_));
  if (transport == P2P_TCP) {
    EXPECT_TRUE(far.closedWithin(1000));
  }
}

INSTANTIATE_TEST_SUITE_P(Both, LinkServiceTransports, ::testing::Values(P2P_TCP, P2P_UDP),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return std::string(tested.param == P2P_TCP ? "tcp" : "udp");
                         });

// The server's connected command may come before this end's own status 15:
// the link then goes to status 16 by itself.
TEST_F(LinkService, ConnectedReportedEarlyIsTakenAtStatusFifteen) {
  p2p_set_ctx_param_int(context_, "connection_check_data", 0);
  FarEnd far(P2P_TCP);
  p2pconn* record = nearRecord(1, P2P_TCP, far.takeNear());
  dispatch(connectedCommand());
  EXPECT_TRUE(record->connected_reported);
  startService(record);
  EXPECT_TRUE(waitForStatus(16, 3000));
}

struct ServiceCipherCase {
  const char* name;
  int cipher;
};

class LinkServiceCiphers : public LinkService, public ::testing::WithParamInterface<ServiceCipherCase> {};

// With each cipher the peer's frames are decrypted on their way in and this
// end's are encrypted on their way out; probes and keep-alives stay plain.
TEST_P(LinkServiceCiphers, EncryptedFramesTravelEachWay) {
  const int cipher = GetParam().cipher;
  FarEnd far(P2P_TCP);
  p2pconn* record = nearRecord(0, P2P_TCP, far.takeNear(), cipher);
  p2pconn* peer = farRecord(P2P_TCP, far.fd(), cipher);
  bool near_ok = false;
  std::thread hello([&] { near_ok = p2pconn_hello(record, record->sock, 0, P2P_TCP, "127.0.0.1", 1, nullptr); });
  const bool far_ok = p2pconn_hello(peer, far.fd(), 1, P2P_TCP, "127.0.0.1", 2, nullptr);
  hello.join();
  ASSERT_TRUE(near_ok && far_ok);
  ASSERT_TRUE(record->enc_active && peer->enc_active);
  startService(record);

  Bytes probe;
  ASSERT_TRUE(far.next(&probe, 2000));
  EXPECT_EQ(kKeepAlive, probe);  // two bytes: never through the cipher
  far.sendPayload(kKeepAlive);
  ASSERT_TRUE(waitForStatus(15, 5000));

  const Bytes request = arpFrame(1, kPeerAddress, kStackAddress);
  for (int i = 0; i < 2; ++i) {  // twice: cipher 2's state runs on
    p2pconn_send(request.data(), static_cast<int>(request.size()), peer);
    // Every frame is decrypted in the order it came (cipher 2's state runs
    // over all of them); the stack's own announcements of its address (ARP
    // requests) may come before the reply.
    Bytes payload;
    bool decrypted = true;
    const bool replied = far.nextMatching(
        [&](const Bytes& p) {
          if (p.size() <= 3) return false;
          Bytes frame;
          decrypted = decrypted && p2pconn_decrypt(peer, p.data(), p.size(), &frame);
          return decrypted && isArpReply(frame);
        },
        3000, &payload);
    EXPECT_TRUE(decrypted) << i;
    ASSERT_TRUE(replied) << i;
    if (cipher == 1) {
      EXPECT_EQ(0u, (payload.size() - 1) % 8);
      EXPECT_GE(payload.back(), '0');
      EXPECT_LE(payload.back(), '7');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, LinkServiceCiphers,
                         ::testing::Values(ServiceCipherCase{"des_blocks", 1}, ServiceCipherCase{"aes_running", 2},
                                           ServiceCipherCase{"aes_cfb", 3}, ServiceCipherCase{"des_cfb", 4}),
                         [](const ::testing::TestParamInfo<ServiceCipherCase>& tested) { return tested.param.name; });

// ---------------------------------------------------------------- data check and failures

struct CheckCase {
  const char* name;
  int role;
  int transport;
  int data_num;
  int far_probes;  // probes the far end sends (role 1) or answers (role 0)
  bool passes;
};

class LinkServiceDataCheck : public LinkService, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(LinkServiceDataCheck, ProbesEachWayOrError118) {
  const CheckCase& c = GetParam();
  p2p_set_ctx_param_int(context_, "connection_data_num", c.data_num);
  FarEnd far(c.transport);
  p2pconn* record = nearRecord(c.role, c.transport, far.takeNear());
  startService(record);
  int answered = 0;
  for (int i = 0; i < c.far_probes; ++i) {
    Bytes payload;
    if (c.role == 0) {
      if (!far.next(&payload, 2000)) break;
      EXPECT_EQ(kKeepAlive, payload);
      far.sendPayload(kKeepAlive);
    } else {
      far.sendPayload(kKeepAlive);
      if (!far.next(&payload, 2000)) break;
      EXPECT_EQ(kKeepAlive, payload);  // answered
    }
    ++answered;
  }
  EXPECT_EQ(c.far_probes, answered);
  if (c.passes) {
    EXPECT_TRUE(waitForStatus(14, 3000));
    EXPECT_EQ(0, errorOf(record));
  } else {
    EXPECT_TRUE(waitUntil([&] { return errorOf(record) != 0; }, 3000));
    EXPECT_EQ(P2P_ERR_DATA_CHECK, errorOf(record));
    EXPECT_EQ(13, statusOf());
    EXPECT_EQ(0, router_route_count(router_));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkServiceDataCheck,
    ::testing::Values(CheckCase{"connecting_tcp_two_rounds", 0, P2P_TCP, 2, 2, true},
                      CheckCase{"connecting_tcp_unanswered", 0, P2P_TCP, 1, 0, false},
                      CheckCase{"connecting_tcp_second_round_unanswered", 0, P2P_TCP, 2, 1, false},
                      CheckCase{"accepting_tcp_two_rounds", 1, P2P_TCP, 2, 2, true},
                      CheckCase{"accepting_tcp_no_probe", 1, P2P_TCP, 1, 0, false},
                      CheckCase{"connecting_udp_one_round_whatever_the_option", 0, P2P_UDP, 4, 1, true},
                      CheckCase{"accepting_udp_one_round_whatever_the_option", 1, P2P_UDP, 4, 1, true},
                      CheckCase{"accepting_udp_no_probe", 1, P2P_UDP, 1, 0, false}),
    [](const ::testing::TestParamInfo<CheckCase>& tested) { return tested.param.name; });

TEST_F(LinkService, WithoutARouterTheLinkFailsWithError111) {
  p2p_set_ctx_param_int(context_, "connection_check_data", 0);
  context_->router = nullptr;
  FarEnd far(P2P_TCP);
  p2pconn* record = nearRecord(0, P2P_TCP, far.takeNear());
  startService(record);
  EXPECT_TRUE(waitUntil([&] { return errorOf(record) != 0; }, 3000));
  EXPECT_EQ(P2P_ERR_ROUTE, errorOf(record));
  EXPECT_EQ(13, statusOf());
  EXPECT_EQ(0, p2pconn_destroy(context_, kPeer));
  context_->router = router_;
}

// ---------------------------------------------------------------- frames on the wire

struct WireCase {
  const char* name;
  int cipher;  // 0: plain
  int transport;
  std::size_t frame;
  Bytes head;          // bytes before the payload (TCP frame header)
  std::size_t payload;  // bytes of the payload on the wire
  int trailer;         // the payload's last byte; -1 computed (check byte), -2 not a trailer
};

class LinkServiceWire : public LinkService, public ::testing::WithParamInterface<WireCase> {};

TEST_P(LinkServiceWire, OneFrameIsOneWriteOfTheRightBytes) {
  const WireCase& c = GetParam();
  FarEnd far(c.transport);
  p2pconn* record = nearRecord(0, c.transport, far.takeNear(), c.cipher);
  p2p_cipher* reference = nullptr;
  if (c.cipher != 0) {
    record->send_engine = cipher_engine_open(&context_->engines, c.cipher, record->my_key.data(), record->key_len);
    reference = cipher_engine_open(&context_->engines, c.cipher, record->my_key.data(), record->key_len);
    record->enc_active = true;
  }
  Bytes frame(c.frame);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(0x30 + i % 50);
  record->last_send_ms = 0;
  const std::int64_t before = mono_ms();
  const int sent = p2pconn_send(frame.data(), static_cast<int>(frame.size()), record);
  EXPECT_GE(record->last_send_ms, before);
  const Bytes wire = far.raw(1000);
  EXPECT_EQ(static_cast<int>(wire.size()), sent);
  const bool tcp = c.transport == P2P_TCP;
  ASSERT_EQ(c.head.size() + c.payload + (tcp ? 1 : 0), wire.size());
  EXPECT_EQ(c.head, Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(c.head.size())));
  if (tcp) {
    EXPECT_EQ(0x00, wire.back());
  }
  const Bytes payload(wire.begin() + static_cast<std::ptrdiff_t>(c.head.size()),
                      wire.begin() + static_cast<std::ptrdiff_t>(c.head.size() + c.payload));
  if (reference == nullptr || c.frame <= P2P_SMALL_PAYLOAD) {
    EXPECT_EQ(frame, payload);
  } else {
    EXPECT_EQ(p2p_link_encrypt(reference, c.cipher, frame.data(), frame.size()), payload);
    if (c.trailer >= 0) {
      EXPECT_EQ(c.trailer, payload.back());
    }
  }
  cipher_engine_close(&context_->engines, reference);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkServiceWire,
    ::testing::Values(WireCase{"plain_tcp", 0, P2P_TCP, 60, {0x00, 0x00, 0x3C}, 60, -2},
                      WireCase{"plain_udp", 0, P2P_UDP, 60, {}, 60, -2},
                      WireCase{"des_blocks_60_tcp", 1, P2P_TCP, 60, {0x00, 0x00, 0x41}, 65, '4'},
                      WireCase{"des_blocks_1400_tcp", 1, P2P_TCP, 1400, {0x00, 0x05, 0x79}, 1401, '0'},
                      WireCase{"des_blocks_60_udp", 1, P2P_UDP, 60, {}, 65, '4'},
                      WireCase{"aes_cfb_60_tcp", 3, P2P_TCP, 60, {0x00, 0x00, 0x3D}, 61, -1},
                      WireCase{"des_cfb_1400_udp", 4, P2P_UDP, 1400, {}, 1401, -1},
                      WireCase{"aes_running_60_tcp", 2, P2P_TCP, 60, {0x00, 0x00, 0x41}, 65, -2},
                      WireCase{"three_bytes_skip_the_cipher", 3, P2P_TCP, 3, {0x00, 0x00, 0x03}, 3, -2}),
    [](const ::testing::TestParamInfo<WireCase>& tested) { return tested.param.name; });

// ---------------------------------------------------------------- delivery

// Keep-alives, bare or framed, end at the link and reset its idle count;
// every other payload goes to the route (where the router's checks refuse
// this one: it is no frame of a known peer).
TEST_F(LinkService, KeepAlivesNeverReachTheRouter) {
  for (int cipher : {0, 3}) {
    FarEnd far(P2P_TCP);
    p2pconn* record = nearRecord(0, P2P_TCP, far.takeNear(), cipher);
    if (cipher != 0) {
      record->recv_engine = cipher_engine_open(&context_->engines, cipher, record->my_key.data(), record->key_len);
      record->enc_active = true;
    }
    pproute* route = nullptr;
    ASSERT_EQ(0, router_add_route(
                     router_, kPeer, kPeerAddress, 0, [](const std::uint8_t*, int, void*) { return 0; },
                     [](void*) { sleep_ms(5); }, record, &route));
    router_enable_route(route);
    record->route = route;
    p2p_cipher* peer_cipher = cipher != 0 ? cipher_engine_open(&context_->engines, cipher, record->my_key.data(),
                                                               record->key_len)
                                          : nullptr;
    const Bytes junk(20, 0x5A);
    const Bytes junk_payload =
        cipher != 0 ? p2p_link_encrypt(peer_cipher, cipher, junk.data(), junk.size()) : junk;
    cipher_engine_close(&context_->engines, peer_cipher);
    struct Case {
      const char* what;
      Bytes payload;
      bool reaches_router;
    };
    const Case cases[] = {
        {"bare keep-alive", kKeepAlive, false},
        {"framed keep-alive", kFramedKeepAlive, false},
        {"another payload", junk_payload, true},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
      record->last_recv_ms = 7;
      const std::uint64_t before = router_dropped_incoming(router_);
      p2pconn_deliver(record, c.payload.data(), c.payload.size());
      EXPECT_EQ(c.reaches_router ? before + 1 : before, router_dropped_incoming(router_)) << c.what << cipher;
      EXPECT_EQ(c.payload.empty(), record->last_recv_ms == 7) << c.what << cipher;
    }
    EXPECT_EQ(0, p2pconn_destroy(context_, kPeer));
    EXPECT_EQ(0, router_route_count(router_));
  }
}

}  // namespace

namespace {

// Releasing a record takes its route out of the router (the route's thread,
// blocked on the link, is joined) before the link's socket, ciphers and keys go.
TEST_F(LinkService, ReleaseRemovesTheRouteThenTheCiphersAndKeys) {
  p2p_set_ctx_param_int(context_, "connection_check_data", 0);
  FarEnd far(P2P_TCP);
  p2pconn* record = nearRecord(0, P2P_TCP, far.takeNear(), 3);
  p2pconn* peer = farRecord(P2P_TCP, far.fd(), 3);
  bool near_ok = false;
  std::thread hello([&] { near_ok = p2pconn_hello(record, record->sock, 0, P2P_TCP, "127.0.0.1", 1, nullptr); });
  ASSERT_TRUE(p2pconn_hello(peer, far.fd(), 1, P2P_TCP, "127.0.0.1", 2, nullptr));
  hello.join();
  ASSERT_TRUE(near_ok);
  startService(record);
  ASSERT_TRUE(waitForStatus(15, 3000));
  ASSERT_NE(nullptr, record->route.load());
  {
    std::lock_guard<std::recursive_mutex> lock(context_->conn_lock);
    context_->conns.clear();  // released here by hand, as a reused record is
  }
  record->closing = true;
  const std::int64_t start = mono_ms();
  p2pconn_release(record);
  EXPECT_LT(mono_ms() - start, 1000);
  EXPECT_EQ(0, router_route_count(router_));
  EXPECT_EQ(nullptr, record->route.load());
  EXPECT_EQ(-1, record->sock);
  EXPECT_FALSE(record->enc_active);
  EXPECT_EQ(nullptr, record->send_engine);
  EXPECT_EQ(nullptr, record->recv_engine);
  EXPECT_EQ(nullptr, record->wrap_engine);
  EXPECT_TRUE(record->my_key.empty());
  EXPECT_TRUE(record->peer_key.empty());
  EXPECT_TRUE(record->my_key_wrapped.empty());
  EXPECT_EQ(0, record->enc_state);
  EXPECT_TRUE(far.closedWithin(1000));
  delete record;
}

}  // namespace
