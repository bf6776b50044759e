// The server's commands about peer connections: every field checked before
// use, the peer's connect request against this end's own attempt, the
// disconnected command, the forward port and the detached threads a stop
// waits for.
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/conn_test_support.h"

using namespace halvio::test;

namespace {

// Feeds server commands to a connection context and checks what they do to its records, its links
// and the application's callbacks. The fixture installs callbacks that write into Incoming, which
// is locked because they can run on detached threads. Most tests script the server's replies,
// start an open on another thread, wait until the record has status 5, then dispatch a command and
// look at the status, the requests sent and the result of the open. Scripted replies must be in
// place before the step that uses them, and waitIdle has to run before claiming that no incoming
// open was started.
struct Incoming {
  std::mutex mutex;
  std::vector<std::string> opens;    // peer spec app_data
  std::vector<std::string> closing;  // peer connection
  std::vector<std::string> closed;
  std::atomic<int> sleep_ms{0};
  std::atomic<bool> finished{false};
};

// Built once by a lambda called on the spot. It is a namespace constant, so the pointer each
// context keeps to it stays valid for the whole run.
const p2p_app_ops kAppOps = [] {
  p2p_app_ops ops;
  ops.on_incoming_open = [](const char* peer, const char* spec, int, const char* app_data, p2p_context*,
                            void* owner) {
    auto* seen = static_cast<Incoming*>(owner);
    // The sleep comes before the lock, so a test can read the lists while a slow callback is still
    // running.
    if (seen->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(seen->sleep_ms));
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->opens.push_back(std::string(peer) + " " + spec + " " + (app_data ? app_data : "(null)"));
    // Set as the last step, after the sleep and the entry, so true means the callback has done all
    // its work.
    seen->finished = true;
  };
  ops.on_peer_closing = [](const char* peer, const char* connection, int, p2p_context*, void* owner) {
    auto* seen = static_cast<Incoming*>(owner);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->closing.push_back(std::string(peer) + " " + connection);
  };
  ops.on_peer_closed = [](const char* peer, const char* connection, int, p2p_context*, void* owner) {
    auto* seen = static_cast<Incoming*>(owner);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->closed.push_back(std::string(peer) + " " + connection);
  };
  return ops;
}();

class ConnCommandsTest : public ConnFixture {
 protected:
  // The base set-up runs first because it provides the context that the callbacks are attached to.
  void SetUp() override {
    ConnFixture::SetUp();
    context_->app_ops = &kAppOps;
    context_->app_owner = &incoming_;
  }
  // An open of try 1 (UDP) that got connection number 100 and waits for the
  // connect command.
  std::future<int> pendingOpen(int wait_ms = 20000, int try_mask = 0xFD) {
    p2p_timing().accept_ready_ms = wait_ms;
    // A set bit switches the try of that number off. 0xFD is 11111101 in binary, so only bit 1 is
    // clear and only try 1 is left.
    p2p_set_ctx_param_int(context_, "connection_try_mask", try_mask);
    // Scripted before the open starts, because the open sends command 2 at once and takes its
    // connection number from the reply.
    server_.scriptReply("connection=100");
    std::future<int> open = openAsync(2);
    EXPECT_TRUE(server_.waitForCommand(2, 1, 5000));
    // The server having seen the command is not enough: status 5 shows that the reply was taken in
    // and the record now waits for a connect command.
    EXPECT_TRUE(waitForStatus(5, 5000));
    return open;
  }
  // Gives -2 when there is no record, which keeps that case apart from the -1 of a record whose
  // role is not decided yet. The record comes back locked, so its role is copied before the
  // unlock.
  int roleOf() {
    p2pconn* record = p2pconn_find_lock(context_, kPeer, false, 1);
    if (record == nullptr) return -2;
    const int role = record->role;
    p2pconn_unlock(record, 1);
    return role;
  }
  // Returns a copy made under the lock, since a detached thread may be adding to the list.
  std::vector<std::string> opens() {
    std::lock_guard<std::mutex> lock(incoming_.mutex);
    return incoming_.opens;
  }
  // Waits up to 500 times 10 ms, about five seconds, for the detached threads to end. It gives up
  // without an error, so the checks after it have to notice a thread that is still running.
  void waitIdle() {
    for (int i = 0; i < 500 && p2p_detached_count(context_) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Incoming incoming_;
};

struct HostileCase {
  const char* name;
  std::string fields;  // after username
};

// Lines with missing or hostile fields reach the dispatcher through an event
// poll; none may touch the waiting record, start a thread or crash.
TEST_F(ConnCommandsTest, CommandsWithMissingOrHostileFieldsAreRefused) {
  // A sound set of remaining fields, so that a case built with it is wrong only in what it adds,
  // changes or leaves out.
  const std::string ok4 = "&conn_try=1&conn_dir=0&role=0&ip=127.0.0.1&port=9";
  const std::string long_name(300, 'a');
  const std::vector<HostileCase> cases = {
      {"no_connection", "command=4&peer=dev1" + ok4},
      {"no_peer", "command=4&connection=100" + ok4},
      {"connection_not_number", "command=4&peer=dev1&connection=100x" + ok4},
      {"connection_too_long", "command=4&peer=dev1&connection=0000000000000000000000100" + ok4},
      {"connection_empty", "command=4&peer=dev1&connection=" + ok4},
      {"peer_too_long", "command=4&peer=" + long_name + "&connection=100" + ok4},
      {"peer_control_byte", "command=4&peer=dev1%01&connection=100" + ok4},
      {"try_out_of_range", "command=4&peer=dev1&connection=100&conn_try=9&conn_dir=0&role=0&ip=127.0.0.1&port=9"},
      {"dir_out_of_range", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=2&role=0&ip=127.0.0.1&port=9"},
      {"role_out_of_range", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=2&ip=127.0.0.1&port=9"},
      {"role_negative", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=-1&ip=127.0.0.1&port=9"},
      {"role_missing", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&ip=127.0.0.1&port=9"},
      {"ip_missing", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&port=9"},
      {"ip_unspecified", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=0.0.0.0&port=9"},
      {"ip_multicast", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=224.0.0.1&port=9"},
      {"ip_broadcast",
       "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=255.255.255.255&port=9"},
      {"ip_text", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=localhost&port=9"},
      {"port_zero", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=127.0.0.1&port=0"},
      {"port_too_big", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=127.0.0.1&port=70000"},
      {"port_empty", "command=4&peer=dev1&connection=100&conn_try=1&conn_dir=0&role=0&ip=127.0.0.1&port="},
      {"peer_ip_outside", "command=4&peer=dev1&connection=100" + ok4 + "&peer_ip=10.0.0.1"},
      {"peer_ip_own", "command=4&peer=dev1&connection=100" + ok4 + "&peer_ip=5.9.9.9"},
      {"peer_ip_short", "command=4&peer=dev1&connection=100" + ok4 + "&peer_ip=5.1.2"},
      {"my_ip_malformed", "command=4&peer=dev1&connection=100" + ok4 + "&my_ip=1.2.3"},
      {"direct_out_of_range", "command=4&peer=dev1&connection=100" + ok4 + "&conn_direct=5"},
      {"enc_type_unknown", "command=4&peer=dev1&connection=100" + ok4 + "&enc_type=99"},
      {"other_connection", "command=4&peer=dev1&connection=101" + ok4},
      {"other_try", "command=4&peer=dev1&connection=100&conn_try=2&conn_dir=0&role=0&ip=127.0.0.1&port=9"},
      {"other_peer", "command=4&peer=dev2&connection=100" + ok4},
      {"request_no_type", "command=2&peer=dev9&connection=7&conn_try=1&conn_dir=0"},
      {"request_bad_type", "command=2&peer=dev9&connection=7&conn_try=1&conn_dir=0&conn_type=7"},
      {"request_no_try", "command=2&peer=dev9&connection=7&conn_dir=0&conn_type=1"},
      {"request_long_app_data", "command=2&peer=dev9&connection=7&conn_try=1&conn_type=1&app_data=" + long_name},
      {"request_smaller_number", "command=2&peer=dev1&connection=99&conn_try=1&conn_dir=0&conn_type=1"},
      {"busy_other_connection", "command=13&peer=dev1&connection=5&conn_try=1&conn_dir=0"},
      {"reject_other_dir", "command=17&peer=dev1&connection=100&conn_try=1&conn_dir=1"},
      {"error_other_try", "command=18&peer=dev1&connection=100&conn_try=6&conn_dir=0"},
      {"disconnected_other", "command=10&peer=dev1&connection=101&conn_try=1&conn_dir=0"},
      {"oversized_line", "command=4&peer=dev1&connection=100" + ok4 + "&pad=" + std::string(9000, 'x')},
  };
  {
    // Gives this end an address of its own, which the case peer_ip_own then claims for the peer.
    std::lock_guard<std::mutex> lock(context_->ip_lock);
    context_->my_ip = "5.9.9.9";
  }
  // The default wait of 20 seconds keeps the try from timing out while the cases run one after the
  // other against the same record.
  std::future<int> open = pendingOpen();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.queueCommand(kUser, "username=" + std::string(kUser) + "&" + c.fields);
    std::optional<std::string> answer = p2p_poll_events(context_);
    ASSERT_TRUE(answer.has_value());
    p2p_dispatch_answer(context_, *answer);
    // An incoming open started by mistake would run on a detached thread, so the checks below must
    // wait for it to show.
    waitIdle();
    EXPECT_EQ(5, statusOf());
    // The role is still undecided, so no case got as far as storing the role its line carried.
    EXPECT_EQ(-1, roleOf());
    EXPECT_TRUE(links_.links().empty());
    EXPECT_TRUE(opens().empty());
    // The request cases name dev9, a peer without a record, and must not create one.
    EXPECT_EQ(-1, statusOf("dev9"));
  }
  // The record listened all along: a sound connect command moves it on.
  ASSERT_EQ(4, dispatch("command=4&connection=100&conn_try=1&conn_dir=0&role=0&ip=127.0.0.1&port=9"));
  // The try runs on by itself once it has the address, so the status may already have passed 7
  // when it is read.
  EXPECT_GE(statusOf(), 7);
  EXPECT_EQ(0, roleOf());
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
}

// A relayed packet marks a TCP try that waits for its peer; a connected
// command before this end's own connected message changes only the flag.
TEST_F(ConnCommandsTest, PacketAndEarlyConnectedCommands) {
  p2p_timing().accept_ready_ms = 20000;
  p2p_timing().connect_ready_ms = 20000;
  // 0xFE leaves only bit 0 clear, so only try 0 runs.
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFE);
  server_.scriptReply("connection=100");
  std::future<int> open = openAsync(1);
  ASSERT_TRUE(server_.waitForCommand(2, 1, 5000));
  ASSERT_TRUE(waitForStatus(5, 5000));
  dispatch("command=4&connection=100&conn_try=0&conn_dir=0&role=1&ip=127.0.0.2&port=9");
  ASSERT_TRUE(server_.waitForCommand(20, 1, 5000));
  ASSERT_TRUE(waitForStatus(9, 5000));
  // The packet command moves the waiting try from status 9 to 11.
  dispatch("command=5&connection=100&conn_try=0&conn_dir=0");
  EXPECT_EQ(11, statusOf());
  dispatch("command=8&connection=100&conn_try=0&conn_dir=0");
  EXPECT_EQ(11, statusOf());
  // The flag is read under the record's lock, which has to be released before the next dispatch
  // needs the record.
  p2pconn* record = p2pconn_find_lock(context_, kPeer, false, 1);
  ASSERT_NE(nullptr, record);
  EXPECT_TRUE(record->connected_reported);
  p2pconn_unlock(record, 1);
  // A second connect command is not taken once the try is past negotiating.
  dispatch("command=4&connection=100&conn_try=0&conn_dir=0&role=0&ip=127.0.0.1&port=9");
  // The refused command carried role 0, so the role 1 of the first command shows that nothing was
  // overwritten.
  EXPECT_EQ(1, roleOf());
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
}

TEST_F(ConnCommandsTest, RequestWithoutARecordStartsAnIncomingOpen) {
  // The line has no conn_dir, which then counts as 0. The application data contains an escaped
  // ampersand, so it must be unescaped only after the line has been split into fields.
  ASSERT_EQ(2, dispatch("command=2&connection=7&conn_try=2&conn_type=0&app_data=hi%26there"));
  waitIdle();
  ASSERT_EQ(1u, opens().size());
  // The spec is connection, try, direction and type joined by "#": 7, 2, 0 and 0.
  EXPECT_EQ("dev1 7#2#0#0 hi&there", opens()[0]);
}

TEST_F(ConnCommandsTest, RequestInTheReverseDirectionWithoutARecordIsIgnored) {
  ASSERT_EQ(2, dispatch("command=2&connection=7&conn_try=2&conn_dir=1&conn_type=0"));
  waitIdle();
  EXPECT_TRUE(opens().empty());
}

// Both ends opened at once: the larger connection number wins.
TEST_F(ConnCommandsTest, PeersLargerRequestReplacesOwnAttempt) {
  std::future<int> open = pendingOpen();
  // 200 is larger than this end's 100, so the own open gives way with -1 and an incoming open
  // starts for the peer's number.
  dispatch("command=2&connection=200&conn_try=1&conn_dir=0&conn_type=1");
  EXPECT_EQ(-1, open.get());
  waitIdle();
  ASSERT_EQ(1u, opens().size());
  // The request brought no app_data, and the callback sees that as a null pointer, not as an empty
  // string.
  EXPECT_EQ("dev1 200#1#0#1 (null)", opens()[0]);
}

TEST_F(ConnCommandsTest, PeersSmallerRequestIsIgnored) {
  // The short wait of 600 ms lets the ignored request be followed by the try's own time-out
  // without holding up the test. The status check in between has to fall within that time.
  std::future<int> open = pendingOpen(600);
  dispatch("command=2&connection=50&conn_try=1&conn_dir=0&conn_type=1");
  waitIdle();
  EXPECT_TRUE(opens().empty());
  EXPECT_EQ(5, statusOf());
  EXPECT_EQ(-50, open.get());  // its own try went on to its time-out
}

TEST_F(ConnCommandsTest, PeersReverseRequestTurnsTheTryAround) {
  std::future<int> open = pendingOpen(3000);
  // The scripted answers are used in the order of the requests: first the error report that ends
  // the running try, then the accept. Swapped, the accept would get no connection number.
  server_.scriptFault(PeernetFault::kNone);  // the connect error 150
  server_.scriptReply("connection=100");     // the accept in direction 1
  dispatch("command=2&connection=100&conn_try=1&conn_dir=1&conn_type=1");
  ASSERT_TRUE(server_.waitForCommand(19, 1, 5000));  // this end now accepts
  const PeernetRequest accept = requests(19).at(0);
  EXPECT_EQ("1", field(accept, "conn_dir"));
  EXPECT_EQ("1", field(accept, "conn_try"));
  // The connection number stays 100: the try is turned around within the same connection.
  EXPECT_EQ("100", field(accept, "connection"));
  const auto errors = requests(18);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("150", field(errors[0], "error_str"));
  ASSERT_TRUE(waitForStatus(5, 5000));  // the accept's answer is in
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
  // Turning the try around goes on with the existing record, so the application is not told of an
  // incoming open.
  EXPECT_TRUE(opens().empty());
}

// The peer's request for a later try of the same connection ends the running
// try at once (151) and the open goes on at that try: as a plain request, and
// as a far end's answer to a try it does not support (direction 1, address
// and port "-1"), which once vanished and left the try to time out.
TEST_F(ConnCommandsTest, PeersLaterTryMakesTheOpenContinueThere) {
  struct LaterTry {
    const char* what;
    const char* request;
  };
  const LaterTry cases[] = {
      {"a plain request", "command=2&connection=100&conn_try=6&conn_dir=0&conn_type=1"},
      {"the answer to an unsupported try",
       "command=2&connection=100&conn_try=6&conn_dir=1&conn_type=1&ip=-1&port=-1"},
  };
  for (const LaterTry& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's list of requests keeps growing over both rounds, so each round counts from what
    // was there before it.
    const std::size_t before = requests(2).size();
    const std::size_t errorsBefore = requests(18).size();
    p2p_timing().accept_ready_ms = 20000;  // try 1 would wait long for its connect command
    p2p_set_ctx_param_int(context_, "connection_try_mask", 0xBD);  // tries 1 and 6
    server_.scriptReply("connection=100");
    std::future<int> open = openAsync(2);
    ASSERT_TRUE(server_.waitForCommand(2, before + 1, 5000));
    ASSERT_TRUE(waitForStatus(5, 5000));
    server_.scriptFault(PeernetFault::kNone);  // the connect error 151
    server_.scriptReply("connection=100");     // the request of try 6
    ASSERT_EQ(2, dispatch(c.request));
    ASSERT_TRUE(server_.waitForCommand(2, before + 2, 5000)) << "the try did not end at once";
    // The request at index before is that of try 1, and the one after it belongs to the try the
    // peer asked for.
    EXPECT_EQ("6", field(requests(2).at(before + 1), "conn_try"));
    // The open asks in direction 0 in both cases, even where the peer's line said direction 1.
    EXPECT_EQ("0", field(requests(2).at(before + 1), "conn_dir"));
    ASSERT_GT(requests(18).size(), errorsBefore);
    EXPECT_EQ("151", field(requests(18).at(errorsBefore), "error_str"));
    ASSERT_TRUE(waitForStatus(5, 5000));
    EXPECT_EQ(0, p2p_close(context_, kPeer));
    EXPECT_EQ(-1, open.get());
  }
}

TEST_F(ConnCommandsTest, DisconnectedWithoutARecordOnlyAnnouncesTheClosing) {
  ASSERT_EQ(10, dispatch("command=10&connection=5"));
  std::lock_guard<std::mutex> lock(incoming_.mutex);
  // The closing is announced for the number the command named, but nothing was closed here, so the
  // closed list stays empty.
  EXPECT_EQ(std::vector<std::string>{"dev1 5"}, incoming_.closing);
  EXPECT_TRUE(incoming_.closed.empty());
}

TEST_F(ConnCommandsTest, DisconnectedForTheRecordClosesIt) {
  std::future<int> open = pendingOpen();
  ASSERT_EQ(10, dispatch("command=10&connection=100&conn_try=1&conn_dir=0"));
  // Waiting for the open's result first makes sure its thread is through before the record is
  // expected to be gone.
  EXPECT_EQ(-1, open.get());
  EXPECT_EQ(-1, statusOf());
  std::lock_guard<std::mutex> lock(incoming_.mutex);
  EXPECT_EQ(std::vector<std::string>{"dev1 100"}, incoming_.closing);
  EXPECT_EQ(std::vector<std::string>{"dev1 100"}, incoming_.closed);
}

TEST_F(ConnCommandsTest, UnsupportedTryIsAnsweredWith51) {
  // Only bit 0 is set, so try 0, the one named in the spec below, is switched off and the others
  // are available.
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0x01);
  server_.scriptReply("connection=301");
  EXPECT_EQ(51, p2p_open_response(context_, kPeer, "301#0#0#0", nullptr, nullptr, nullptr));
  const auto sent = requests(2);
  ASSERT_EQ(1u, sent.size());
  // The answer proposes the next try, 1, as a request in direction 1 with "-1" in place of an
  // address. This is the form that the test of a peer's later try feeds in from the other side.
  EXPECT_EQ("1", field(sent[0], "conn_try"));
  EXPECT_EQ("1", field(sent[0], "conn_dir"));
  EXPECT_EQ("-1", field(sent[0], "ip"));
  const auto errors = requests(18);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("51", field(errors[0], "error_str"));
  // Refusing the try must leave no record behind.
  EXPECT_EQ(-1, statusOf());
}

TEST_F(ConnCommandsTest, UnreadableSpecIsRefused) {
  // In turn: an empty text, a connection that is no number, a try out of range, one field too few
  // and one too many.
  for (const char* spec : {"", "x#0#0#0", "5#9#0#0", "5#0#0", "5#0#0#0#0"}) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(-1, p2p_open_response(context_, kPeer, spec, nullptr, nullptr, nullptr));
  }
  // The spec is checked before anything is sent, so the server hears nothing about these.
  EXPECT_TRUE(requests(2).empty());
}

// With the forward port served, the acceptor's link comes through a
// forward-port client; only the address the server announced is paired.
TEST_F(ConnCommandsTest, ForwardPortPairsOnlyTheAnnouncedAddress) {
  // Only the flag is set and no port is really served. The test plays the listener itself by
  // handing over connected sockets further down.
  context_->forward_running = true;
  p2p_set_ctx_param_int(context_, "forward_port", 4567);
  p2p_set_ctx_param_int(context_, "connection_reverse", 0);
  server_.scriptReply("connection=300");
  // The call returns only when the connection stands or has failed, so it runs on its own thread
  // while the test plays server and peer.
  std::future<int> response = std::async(std::launch::async, [this] {
    return p2p_open_response(context_, kPeer, "300#0#0#0", nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(server_.waitForCommand(19, 1, 5000));
  // The accept names the forward port, so the server will send the peer there.
  EXPECT_EQ("4567", field(requests(19).at(0), "conn_port"));
  ASSERT_TRUE(waitForStatus(5, 5000));
  dispatch("command=4&connection=300&conn_try=0&conn_dir=0&role=1&ip=127.0.0.3&port=9");
  ASSERT_TRUE(server_.waitForCommand(20, 1, 5000));
  // The core owns the near ends it is given.
  int stranger[2];
  // A socket pair stands in for an accepted connection. The address a client seems to come from is
  // simply the one passed along with the socket.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stranger));
  const auto start = std::chrono::steady_clock::now();
  p2pconn_start_forward_client(context_, stranger[0], "127.0.0.9", 5000);
  char byte;
  // Zero bytes means that the other end was closed. The call blocks until then, so the time
  // measured next is how long the stranger was kept.
  EXPECT_EQ(0, ::recv(stranger[1], &byte, 1, 0));  // closed after the hello time-out
  // A client from a wrong address is not turned away at once but held until the hello time-out, so
  // a lower bound can tell the two apart.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ::close(stranger[1]);
  EXPECT_TRUE(links_.links().empty());
  int peer[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, peer));
  // The port 5001 differs from the announced 9 and the client is paired all the same: only the
  // address is compared.
  p2pconn_start_forward_client(context_, peer[0], "127.0.0.3", 5001);
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  EXPECT_EQ(1, links_.links().at(0).link_role);
  EXPECT_EQ("127.0.0.3", links_.links().at(0).addr);
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  // This end has sent its own connected message, command 8. The matching one from the server lets
  // the response finish with 0.
  dispatch("command=8&connection=300&conn_try=0&conn_dir=0");
  EXPECT_EQ(0, response.get());
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  ::close(peer[1]);
}

// The stop waits for a detached thread still running.
TEST_F(ConnCommandsTest, StopWaitsForAnIncomingOpenThread) {
  // The callback sleeps for 300 ms and the test looks after 50 ms, so the thread is still inside
  // it when the stop begins.
  incoming_.sleep_ms = 300;
  dispatch("command=2&connection=7&conn_try=2&conn_type=0");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, p2p_detached_count(context_));
  p2pconn_stop_all(context_);
  // True only if the stop returned after the callback had ended; a stop that did not wait would
  // come back some 250 ms too early.
  EXPECT_TRUE(incoming_.finished);
  EXPECT_EQ(0, p2p_detached_count(context_));
}

}  // namespace
