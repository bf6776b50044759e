// The core's HTTP POST against the HTTP/1.1 double on loopback, and its reply
// reader fed hostile replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/http11/http11_double.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/http_post.h"
#include "p2p/util/kv.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"
#include "support/netns.h"

namespace {

using halvio::test::Http11Double;
using halvio::test::Http11Reply;
using halvio::test::Http11Request;
using halvio::test::SocketPair;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The default body for postOnce. It is 38 bytes long, so the request that goes out with it must
// say Content-Length: 38.
const std::string kPostBody = "command=1&username=ann&clientVersion=3";

// Spells the whole request out by hand, so a changed order, case or spacing in a header line makes
// the byte comparison fail. Host and path repeat the values postOnce passes to http_post; change
// both places together. Only the length and the body vary: "command=15" gives Content-Length: 10.
std::string expectedRequest(const std::string& body) {
  return "POST /peer/request HTTP/1.1\r\n"
         "Host: control.example\r\n"
         "User-Agent: MirelNetworks\r\n"
         "Content-type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes over the list that http_post handed out: copies each pair into strings, then releases the
// list, so the caller must not use the pointer again. Order and duplicates are kept, which the
// case with the same length twice relies on. A null list gives an empty result, the same as a list
// without entries.
Headers takeHeaders(p2p_list* list) {
  Headers out;
  if (list == nullptr) return out;
  for (p2p_list_node* n = list->head; n != nullptr; n = n->next) {
    auto* pair = static_cast<kv_pair*>(n->data);
    out.emplace_back(pair->key, pair->value);
  }
  // The pairs are cleared while the list still exists; list_free has to come last because both
  // calls need the list.
  kv_clear(list);
  list_free(list);
  return out;
}

// One POST on a fresh connection to the double; status, headers and body.
struct Outcome {
  // Above 0 when the reply was read, whatever its HTTP status code; otherwise 0 or one of the
  // SOCK_ values.
  int status = 0;
  Headers headers;
  std::string body;
  // Tells a null list from an empty one, which look the same in headers.
  bool handed_out = false;
  std::int64_t elapsed = 0;
};

Outcome postOnce(int sock, int timeout_ms, const std::string& body = kPostBody) {
  Outcome outcome;
  p2p_list* headers = nullptr;
  // A marker that shows whether http_post wrote the body at all. A reply with Content-Length 0
  // must turn it into an empty string, while a failed post must leave it as it is.
  std::string reply = "untouched";
  const auto start = mono_ms();
  outcome.status = http_post(sock, "control.example", "/peer/request", body, timeout_ms, &headers, &reply);
  // Stopped before the headers are copied, so the time covers the http_post call alone.
  outcome.elapsed = mono_ms() - start;
  outcome.handed_out = headers != nullptr;
  outcome.headers = takeHeaders(headers);
  outcome.body = reply;
  return outcome;
}

// Opens a new connection that the caller must close. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value; after a failure the test therefore goes on
// with a negative socket.
int connectTo(const Http11Double& server) {
  const int sock = sock_open(0, "127.0.0.1", server.port(), 0, false, false);
  EXPECT_GE(sock, 0);
  return sock;
}

class HttpPost : public ::testing::Test {
 protected:
  // Runs ahead of each TEST_F body, so the requirement is checked before a test opens a socket.
  void SetUp() override { HALVIO_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(HttpPost, SendsTheExactRequestBytesAndReadsALengthReply) {
  Http11Double server([](const Http11Request&) {
    return Http11Reply{halvio::test::http11LengthReply(200, "register=abc123", {"X-Extra: one"})};
  });
  const int sock = connectTo(server);
  const Outcome outcome = postOnce(sock, 15000);
  EXPECT_GT(outcome.status, 0);
  EXPECT_EQ(outcome.body, "register=abc123");
  EXPECT_EQ(outcome.headers, (Headers{{"Content-Length", "15"}, {"X-Extra", "one"}}));
  // An ASSERT, since the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, expectedRequest(kPostBody));
  sock_close(sock);
}

// Replies that must be accepted, each with the exact body and header list it yields. Names keep
// the case they arrived in, and fields come out in the order they were sent.
TEST_F(HttpPost, ReplyTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    Headers headers;
  };
  // Some rows traced: "Empty:" has no value and is missing from the expected list, while
  // "Tight:value" stays. In "4;name=v" the size ends at the semicolon, so four bytes, "abcd", are
  // read. A Content-Length whose "2" stands on the folded next line still counts as 2. With
  // neither a length nor chunks, the body is one line without its line end, and "more" is not part
  // of it.
  const Case cases[] = {
      {"500 with a body is still a success", halvio::test::http11LengthReply(500, "error=Invalid+User"),
       "error=Invalid+User", {{"Content-Length", "18"}}},
      {"Content-Length 0 gives an empty body", halvio::test::http11LengthReply(200, ""), "", {{"Content-Length", "0"}}},
      {"two chunks joined", halvio::test::http11ChunkedReply(200, {"ip=5.1.2.3&", "mask=255.0.0.0"}),
       "ip=5.1.2.3&mask=255.0.0.0", {{"Transfer-Encoding", "chunked"}}},
      {"header names and chunked value in any case",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc",
       {{"transfer-encoding", "CHUNKED"}}},
      {"name and colon only skipped; no space still a value",
       "HTTP/1.1 200 OK\r\nEmpty:\r\nTight:value\r\ncontent-length: 2\r\n\r\nok", "ok",
       {{"Tight", "value"}, {"content-length", "2"}}},
      {"no length: the next line", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nregister=1\r\nmore\r\n", "register=1",
       {{"X-A", "b"}}},
      {"blanks and tabs around values, tabs inside",
       "HTTP/1.1 200 OK\r\nX-A:\ta\tb \r\nContent-Length:  2\t\r\n\r\nok", "ok",
       {{"X-A", "a\tb"}, {"Content-Length", "2"}}},
      {"folds joined with a blank",
       "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\nX-A: a\r\n\t b\r\n\r\nok", "ok",
       {{"Content-Length", "2"}, {"X-A", "a b"}}},
      {"obs-text kept", "HTTP/1.1 200 OK\r\nX-A: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok", "ok",
       {{"X-A", "caf\xc3\xa9"}, {"Content-Length", "2"}}},
      {"chunk extensions ignored", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=v\r\nabcd\r\n0\r\n\r\n",
       "abcd", {{"Transfer-Encoding", "chunked"}}},
      {"interim replies passed over with their fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.0 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       "ok", {{"Content-Length", "2"}}},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok",
       {{"Content-Length", "2"}, {"Content-Length", "2"}}},
  };
  for (const Case& c : cases) {
    // A new double and connection for each case, so bytes one case leaves unread, such as "more",
    // cannot be taken for the start of the next reply. The handler refers to c, which outlives the
    // double within the iteration.
    Http11Double server([&](const Http11Request&) { return Http11Reply{c.reply}; });
    const int sock = connectTo(server);
    const Outcome outcome = postOnce(sock, 15000);
    EXPECT_GT(outcome.status, 0) << c.name;
    EXPECT_EQ(outcome.body, c.body) << c.name;
    EXPECT_EQ(outcome.headers, c.headers) << c.name;
    sock_close(sock);
  }
}

TEST_F(HttpPost, ChunkedTrailerIsConsumedSoTheNextPostOnTheSameSocketFits) {
  // Declared ahead of the double because the handler keeps a reference to it.
  int n = 0;
  Http11Double server([&](const Http11Request&) {
    ++n;
    return Http11Reply{n == 1 ? halvio::test::http11ChunkedReply(200, {"first"}, {"X-Trailer: t"})
                              : halvio::test::http11LengthReply(200, "second")};
  });
  const int sock = connectTo(server);
  const Outcome first = postOnce(sock, 15000);
  // Uses the same socket on purpose. Were the trailer line or the empty line after it left unread,
  // this call would meet those bytes where it expects a status line.
  const Outcome second = postOnce(sock, 15000, "command=15");
  EXPECT_GT(first.status, 0);
  EXPECT_EQ(first.body, "first");
  EXPECT_GT(second.status, 0);
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(server.connections(), 1);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].raw, expectedRequest("command=15"));
  sock_close(sock);
}

TEST_F(HttpPost, CloseDelimitedBodyIsReadToTheClose) {
  // The line ends inside the text matter: the whole body must come back with both of them, not
  // just its first line.
  const std::string body = "line one\r\nline two\r\n";
  Http11Double server([&](const Http11Request&) {
    Http11Reply reply{halvio::test::http11CloseReply(200, body)};
    // The close is what marks the end of this body.
    reply.close = true;
    return reply;
  });
  const int sock = connectTo(server);
  const Outcome outcome = postOnce(sock, 15000);
  EXPECT_GT(outcome.status, 0);
  EXPECT_EQ(outcome.body, body);
  sock_close(sock);
}

// The expected status follows how the reply fails: SOCK_CLOSED when the connection ends before the
// reply is complete, SOCK_TIMEOUT when the rest never comes, SOCK_ERROR when the bytes break the
// format or a limit. A new case should keep to this split.
TEST_F(HttpPost, HostileRepliesEndInAnErrorAndHandOutNothing) {
  struct Case {
    const char* name;
    Http11Reply reply;
    int status;
  };
  // Cases built with this helper are the ones that end in SOCK_TIMEOUT, and the hold flag also
  // selects the 500 ms limit in the loop below.
  auto hold = [](std::string bytes) {
    Http11Reply r{std::move(bytes)};
    r.hold = true;
    return r;
  };
  auto closing = [](std::string bytes) {
    Http11Reply r{std::move(bytes)};
    r.close = true;
    return r;
  };
  // Runs with the 15000 ms limit but must end within 5000 ms, so the SOCK_ERROR has to come from
  // the reader giving up on the header, not from the time-out.
  Http11Reply endless{"HTTP/1.1 200 OK\r\n"};
  endless.endless_header = true;
  // Chunk sizes are hexadecimal: "10" announces 16 bytes and only "abc" follows. In the chunk of
  // size 2, "ab" is the data and "cd" stands where the line end belongs. The NUL case passes its
  // length, 50, because a string built from the bare literal would stop at the NUL; adjust the
  // number whenever that text changes.
  const std::vector<Case> cases = {
      {"lying length, then close", closing("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), SOCK_CLOSED},
      {"lying length, then silence", hold("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), SOCK_TIMEOUT},
      {"truncated chunk, then close", closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"),
       SOCK_CLOSED},
      {"truncated chunk, then silence", hold("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"),
       SOCK_TIMEOUT},
      {"chunk longer than it says", closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n"),
       SOCK_ERROR},
      {"chunk size not hexadecimal", closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), SOCK_ERROR},
      {"chunk size beyond the body limit",
       closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n"), SOCK_ERROR},
      {"no final chunk", closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"), SOCK_CLOSED},
      {"final chunk cut", closing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0"), SOCK_CLOSED},
      {"length beyond the body limit", closing("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"), SOCK_ERROR},
      {"length not a number", closing("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"), SOCK_ERROR},
      {"header cut by the close", closing("HTTP/1.1 200 OK\r\nContent-Le"), SOCK_CLOSED},
      {"status line cut by the close", closing("HTTP/1.1 200"), SOCK_CLOSED},
      {"no empty line before the close", closing("HTTP/1.1 200 OK\r\nP2P-Username: alice\r\n"), SOCK_CLOSED},
      {"blank before a colon", closing("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"), SOCK_ERROR},
      {"line without a colon", closing("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon\r\n\r\nok"), SOCK_ERROR},
      {"fold before the first field", closing("HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\nok"), SOCK_ERROR},
      {"SOH in a value", closing("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nP2P-Username: alice-p2p\x01\r\n\r\nok"),
       SOCK_ERROR},
      {"CR inside a value", closing("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\rb\r\n\r\nok"), SOCK_ERROR},
      {"NUL in a value", closing(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\0b\r\n\r\nok", 50)),
       SOCK_ERROR},
      {"header then silence", hold("HTTP/1.1 200 OK\r\nX-A: b\r\n"), SOCK_TIMEOUT},
      {"endless header", endless, SOCK_ERROR},
      {"nothing at all", closing(""), SOCK_CLOSED},
      {"not an HTTP status line", closing("SSH-2.0-OpenSSH_9.2\r\n\r\n"), SOCK_ERROR},
      {"HTTP/2 on this connection", closing("HTTP/2 200\r\nContent-Length: 2\r\n\r\nok"), SOCK_ERROR},
      {"a status of four digits", closing("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"), SOCK_ERROR},
      {"lengths that disagree", closing("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nok"),
       SOCK_ERROR},
      {"interim reply, then the close", closing("HTTP/1.1 100 Continue\r\n\r\n"), SOCK_CLOSED},
  };
  for (const Case& c : cases) {
    Http11Double server([&](const Http11Request&) { return c.reply; });
    const int sock = connectTo(server);
    // A short limit where silence is what ends the case; elsewhere one that a
    // loaded machine's close always beats.
    const Outcome outcome = postOnce(sock, c.reply.hold ? 500 : 15000);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    // After a failure the caller has no list to free and its body string is unchanged, so partial
    // data such as "short" never shows.
    EXPECT_FALSE(outcome.handed_out) << c.name;
    EXPECT_EQ(outcome.body, "untouched") << c.name;
    // Lies between the two limits, so a case that only ended by running into the 15000 ms one
    // fails here.
    EXPECT_LT(outcome.elapsed, 5000) << c.name;
    sock_close(sock);
  }
}

TEST_F(HttpPost, SilentServerFailsAtTheTimeOut) {
  Http11Double server([](const Http11Request&) {
    Http11Reply reply;
    reply.silent = true;
    return reply;
  });
  const int sock = connectTo(server);
  const Outcome outcome = postOnce(sock, 400);
  EXPECT_EQ(outcome.status, SOCK_TIMEOUT);
  // The lower bound, 10 ms under the limit of 400, catches a call that gives up early; the upper
  // one catches a call that waits far past it.
  EXPECT_GE(outcome.elapsed, 390);
  EXPECT_LT(outcome.elapsed, 3000);
  sock_close(sock);
}

TEST_F(HttpPost, PeerGoneBeforeTheRequestGivesZeroOrError) {
  // The writing half of the very socket given to http_post is shut down, so the request cannot be
  // sent. The result must be 0, with no header list handed out.
  SocketPair pair;
  ::shutdown(pair.near(), SHUT_WR);
  p2p_list* headers = nullptr;
  std::string body;
  EXPECT_EQ(http_post(pair.near(), "h", "/p", "a=1", 100, &headers, &body), 0);
  EXPECT_EQ(headers, nullptr);
}

// A caller that only wants the status may pass null for both the header list and the body.
TEST_F(HttpPost, OutValuesMayBeNull) {
  Http11Double server([](const Http11Request&) { return Http11Reply{halvio::test::http11LengthReply(200, "ok")}; });
  const int sock = connectTo(server);
  EXPECT_GT(http_post(sock, "control.example", "/peer/request", "a=1", 2000, nullptr, nullptr), 0);
  sock_close(sock);
}

TEST_F(HttpPost, DatagramModeSendsOneDatagramAndTakesOneBack) {
  const int server = sock_make_at("127.0.0.1", 47020, true);
  // Must stay ahead of the thread: an ASSERT returns from the test, and destroying a thread that
  // was not joined ends the program. With the socket already bound, a datagram sent before the
  // thread starts receiving waits in its buffer.
  ASSERT_GE(server, 0);
  std::string received;
  std::thread peer([&] {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int status = 0;
    received = sock_recv_datagram(server, &status, reinterpret_cast<sockaddr*>(&from), &length, 2000);
    // Answers the address the request came from. The 8 is the length of "assist=1" without its
    // terminating NUL, and the same number is expected as the status below.
    sock_send_to(server, "assist=1", 8, reinterpret_cast<sockaddr*>(&from), length);
  });
  const int client = sock_make(0, true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47020);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string body;
  p2p_list* headers = nullptr;
  const int status = http_post_to(client, "assist.example", "/assist/request", "command=52",
                                  reinterpret_cast<sockaddr*>(&to), sizeof to, 2000, &headers, &body);
  // Joined before received is read, since the thread writes it. The thread answers a single
  // datagram, so the second post further down gets no reply and runs into its 100 ms limit.
  peer.join();
  EXPECT_EQ(status, 8);
  EXPECT_EQ(body, "assist=1");
  // The datagram is taken as the body as it stands, without a status line or header fields, so
  // there is no list to hand out.
  EXPECT_EQ(headers, nullptr);
  EXPECT_EQ(received, http_post_request("assist.example", "/assist/request", "command=52"));
  // No answer: 0 bytes and the time-out status.
  EXPECT_EQ(http_post_to(client, "a", "/p", "x=1", reinterpret_cast<sockaddr*>(&to), sizeof to, 100, nullptr, &body),
            SOCK_TIMEOUT);
  sock_close(client);
  sock_close(server);
}

}  // namespace
