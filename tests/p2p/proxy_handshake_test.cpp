// The proxy settings and the three proxy handshakes, each fed scripted
// replies over a socket pair: the exact request bytes, and every malformed,
// refusing or silent reply ending in -1 within the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "p2p/p2p_test_support.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/util/text_coding.h"

namespace {

using halvio::test::LogCapture;
using halvio::test::SocketPair;

// Drives the proxy handshakes over a socket pair: a test builds a config, run() queues the proxy's
// scripted replies, lets proxy_handshake work on the near end and returns its result with the
// bytes it wrote. Because the replies are waiting before the handshake starts, most tests need no
// second thread. Success is 0 and failure -1; an empty record of sent bytes shows that a request
// was refused before the proxy heard anything. Tests that need the socket afterwards use a
// SocketPair directly.
proxy_config config(int type, const char* user = nullptr, const char* password = nullptr) {
  proxy_config c;
  c.type = type;
  c.host = "127.0.0.1";
  c.port = 1080;
  // A null argument leaves the optional unset, while "" sets an empty text. The SOCKS 4 tests
  // depend on this difference.
  if (user) c.user = user;
  if (password) c.password = password;
  return c;
}

struct Exchange {
  int result;
  std::string sent;  // what the handshake wrote
};

Exchange run(const proxy_config& c, const std::string& replies, const char* host = "ctl.example", int port = 443,
             bool close = true, int timeout = 500) {
  SocketPair pair;
  // The whole script must fit into the socket buffer, since nobody reads until this returns.
  pair.peerWrites(replies);
  // Ends just the peer's sending side. A truncated reply then fails at once instead of waiting for
  // the time-out, and the handshake can still write its requests.
  if (close) pair.peerCloses();
  Exchange x;
  x.result = proxy_handshake(c, pair.near(), host, port, timeout);
  x.sent = pair.peerReads();
  return x;
}

// Builds binary strings value by value, because a string made from a plain literal would end at
// the first zero byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProxySettings, SettersKnowTheirNames) {
  proxy_settings* settings = proxy_init();
  EXPECT_EQ(proxy_set_str(settings, "proxy_host", "10.0.0.1"), 1);
  EXPECT_EQ(proxy_set_str(settings, "proxy_user", "ann"), 1);
  EXPECT_EQ(proxy_set_str(settings, "proxy_password", "pw"), 1);
  // The result tells whether the setter knows the name for its type: the port is a number, so the
  // text setter answers 0.
  EXPECT_EQ(proxy_set_str(settings, "proxy_port", "8080"), 0);
  EXPECT_EQ(proxy_set_int(settings, "proxy_type", 2), 1);
  EXPECT_EQ(proxy_set_int(settings, "proxy_port", 1080), 1);
  EXPECT_EQ(proxy_set_int(settings, "proxy_host", 1), 0);
  proxy_config c = proxy_snapshot(settings);
  EXPECT_EQ(c.type, PROXY_SOCKS5);
  EXPECT_EQ(c.host, "10.0.0.1");
  EXPECT_EQ(c.user.value_or("?"), "ann");
  EXPECT_EQ(c.password.value_or("?"), "pw");
  EXPECT_EQ(c.port, 1080);
  // Numbers outside the known types fall back to PROXY_NONE instead of keeping the earlier type.
  for (int bad : {-1, 5, 99}) {
    proxy_set_int(settings, "proxy_type", bad);
    EXPECT_EQ(proxy_snapshot(settings).type, PROXY_NONE) << bad;
  }
  proxy_unset_str(settings, "proxy_user");
  proxy_set_str(settings, "proxy_password", "");
  c = proxy_snapshot(settings);
  EXPECT_FALSE(c.user.has_value());
  EXPECT_EQ(c.password.value_or("?"), "");  // an empty text is a set one
  proxy_cleanup();
  // The cleanup empties the settings but does not free them; the pointer stays valid and is still
  // the global one.
  c = proxy_snapshot(settings);
  EXPECT_EQ(c.host, "");
  EXPECT_FALSE(c.password.has_value());
  EXPECT_EQ(proxy_global(), settings);
  EXPECT_FALSE(proxy_in_use());
}

TEST(HttpConnect, RequestBytesWithAndWithoutCredentials) {
  const std::string ok = "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n";
  Exchange plain = run(config(PROXY_HTTP), ok);
  EXPECT_EQ(plain.result, 0);
  EXPECT_EQ(plain.sent, "CONNECT ctl.example:443 HTTP/1.0\r\n\r\n");
  // The password contains a colon itself, which must go out unchanged: the first colon alone
  // separates user and password.
  Exchange auth = run(config(PROXY_HTTP_CONNECT, "ann", "se:cret"), ok);
  EXPECT_EQ(auth.result, 0);
  EXPECT_EQ(auth.sent, "CONNECT ctl.example:443 HTTP/1.0\r\nProxy-Authorization: Basic " +
                           base64_encode("ann:se:cret") + "\r\n\r\n");
}

// The handshake must stop reading exactly at the blank line. Anything it took beyond that would be
// lost to the tunnel, which reads the same socket next.
TEST(HttpConnect, BytesAfterTheReplyHeaderStayForTheTunnel) {
  SocketPair pair;
  pair.peerWrites("HTTP/1.1 200 OK\r\n\r\nfirst bytes of the server");
  ASSERT_EQ(proxy_handshake(config(PROXY_HTTP), pair.near(), "h", 1, 500), 0);
  char buffer[64];
  const ssize_t n = ::recv(pair.near(), buffer, sizeof buffer, MSG_DONTWAIT);
  // A failed recv returns -1, which must not be used as a length; it becomes an empty text and the
  // comparison fails cleanly.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "first bytes of the server");
}

TEST(HttpConnect, RefusalsAndMalformedRepliesFail) {
  struct Case {
    const char* name;
    std::string reply;
    bool with_user;
  };
  const Case cases[] = {
      {"407 without user", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false},
      {"407 with user", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", true},
      {"401", "HTTP/1.0 401 Unauthorized\r\n\r\n", false},
      {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", true},
      {"no space in the status line", "HTTP/1.0-200\r\n\r\n", false},
      {"status line too long", "HTTP/1.0 200 " + std::string(2000, 'x') + "\r\n\r\n", false},
      {"closed in the header", "HTTP/1.0 200 OK\r\nX: y\r\n", false},
      {"header line without end", "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x'), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    const Exchange x = run(c.with_user ? config(PROXY_HTTP, "ann", "pw") : config(PROXY_HTTP), c.reply);
    EXPECT_EQ(x.result, -1) << c.name;
  }
  // Header lines without end: more than the reader accepts.
  std::string many = "HTTP/1.0 200 OK\r\n";
  // The single lines are short and properly ended, and the blank line is added below, so the size
  // of the header as a whole is what gets refused.
  for (int i = 0; i < 200; ++i) many += "X-Line: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(run(config(PROXY_HTTP), many + "\r\n").result, -1);
}

TEST(HttpConnect, DestinationWithLineBreaksIsRefusedBeforeSending) {
  // The line break would add a header line of its own to the request. The scripted reply is a 200,
  // so the failure cannot come from the proxy.
  const Exchange x = run(config(PROXY_HTTP), "HTTP/1.0 200 OK\r\n\r\n", "evil\r\nX-Injected: 1");
  EXPECT_EQ(x.result, -1);
  EXPECT_EQ(x.sent, "");
}

TEST(Socks5, NoAuthenticationExchange) {
  const std::string replies = bytes({5, 0}) + bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
  const Exchange x = run(config(PROXY_SOCKS5), replies, "ctl.example", 0x01BB);
  EXPECT_EQ(x.result, 0);
  // The greeting offers one method, 0 (no authentication). The connect request then carries the
  // host as a name, type 3 with length 11 for "ctl.example", and the port with the high byte
  // first: 443 is 01 BB.
  EXPECT_EQ(x.sent, bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "ctl.example" + bytes({0x01, 0xBB}));
}

TEST(Socks5, UserAndPasswordExchange) {
  // The proxy picks method 2, accepts the password with 1, 0, and reports its bound address as a
  // name of length 4.
  const std::string replies = bytes({5, 2}) + bytes({1, 0}) + bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80});
  const Exchange x = run(config(PROXY_SOCKS5, "ann", "pw"), replies, "h", 80);
  EXPECT_EQ(x.result, 0);
  // With a user, two methods are offered, 0 and 2. The credentials follow with a length before
  // each: 3 for "ann", 2 for "pw".
  EXPECT_EQ(x.sent, bytes({5, 2, 0, 2}) + bytes({1, 3}) + "ann" + bytes({2}) + "pw" + bytes({5, 1, 0, 3, 1}) + "h" +
                        bytes({0, 80}));
}

TEST(Socks5, BoundAddressOfEachTypeIsConsumed) {
  struct Case {
    std::string bound;
  };
  // Type 1 has 4 address bytes, type 3 a length byte and that many characters, type 4 has 16
  // bytes; two port bytes follow each. Reading too few or too many would spoil the "tunnel" text
  // behind it.
  for (const std::string& bound : {bytes({1, 1, 2, 3, 4, 0, 1}), bytes({3, 3}) + "abc" + bytes({0, 1}),
                                   bytes({4}) + std::string(16, '\x01') + bytes({0, 1})}) {
    SocketPair pair;
    pair.peerWrites(bytes({5, 0}) + bytes({5, 0, 0}) + bound + "tunnel");
    ASSERT_EQ(proxy_handshake(config(PROXY_SOCKS5), pair.near(), "h", 1, 500), 0);
    char buffer[16];
    const ssize_t n = ::recv(pair.near(), buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "tunnel");
  }
}

TEST(Socks5, RefusalsAndMalformedRepliesFail) {
  struct Case {
    const char* name;
    std::string replies;
    bool with_user;
  };
  // The replies are run together: in "password refused", 5, 2 selects the password method and 1, 1
  // is the refusal. The truncated ones end with the peer's close, so they fail without using up
  // the time-out.
  const Case cases[] = {
      {"wrong version", bytes({4, 0}), false},
      {"no acceptable method", bytes({5, 255}), true},
      {"method not offered", bytes({5, 1}), false},
      {"asks for a password we have not", bytes({5, 2}), false},
      {"password refused", bytes({5, 2, 1, 1}), true},
      {"connect refused", bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"unknown address type", bytes({5, 0, 5, 0, 0, 9, 1, 2, 3, 4, 5, 6}), false},
      {"truncated bound address", bytes({5, 0, 5, 0, 0, 4, 1, 2, 3}), false},
      {"truncated name length", bytes({5, 0, 5, 0, 0, 3}), false},
      {"one byte then close", bytes({5}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.with_user ? config(PROXY_SOCKS5, "u", "p") : config(PROXY_SOCKS5), c.replies).result, -1)
        << c.name;
  }
}

TEST(Socks5, OverlongCredentialsAreRefusedWithAClearError) {
  LogCapture capture(4);
  // One byte carries the length, so 255 is the limit; 256 would wrap to 0.
  const std::string long_text(256, 'a');
  for (const proxy_config& c : {config(PROXY_SOCKS5, long_text.c_str(), "pw"), config(PROXY_SOCKS5, "ann", long_text.c_str())}) {
    const Exchange x = run(c, bytes({5, 2, 1, 0}));
    EXPECT_EQ(x.result, -1);
    EXPECT_EQ(x.sent, "");  // refused before anything went out
  }
  EXPECT_NE(capture.all().find("SOCKS 5 user name or password longer than 255 bytes"), std::string::npos);
  // The error names the problem without repeating the credential.
  EXPECT_EQ(capture.all().find(long_text), std::string::npos);
  // 255 is still fine.
  const std::string limit(255, 'b');
  // The script accepts the method, the password and the connection, so 0 proves that both lengths
  // passed.
  EXPECT_EQ(run(config(PROXY_SOCKS5, limit.c_str(), limit.c_str()),
                bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})).result,
            0);
}

TEST(Socks4a, RequestBytesAndGrant) {
  const Exchange x = run(config(PROXY_SOCKS4, "nodeuser"), bytes({0, 90, 0, 0, 0, 0, 0, 0}), "ctl.example", 8100);
  EXPECT_EQ(x.result, 0);
  // Port 8100 goes out as 1F A4. The address 0, 0, 0, 1 tells a SOCKS 4a proxy that a host name
  // follows; user and name each end with a zero byte.
  EXPECT_EQ(x.sent, bytes({4, 1, 0x1F, 0xA4, 0, 0, 0, 1}) + "nodeuser" + bytes({0}) + "ctl.example" + bytes({0}));
}

TEST(Socks4a, RefusalsAndMissingUserFail) {
  EXPECT_EQ(run(config(PROXY_SOCKS4, ""), bytes({0, 91, 0, 0, 0, 0, 0, 0})).result, -1);
  EXPECT_EQ(run(config(PROXY_SOCKS4, ""), bytes({0, 90, 0, 0})).result, -1);  // short reply
  // With the user unset, the handshake fails before sending, although the script would have
  // granted the request.
  const Exchange no_user = run(config(PROXY_SOCKS4), bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(no_user.result, -1);
  EXPECT_EQ(no_user.sent, "");
  // An empty user is a set one.
  EXPECT_EQ(run(config(PROXY_SOCKS4, ""), bytes({0, 90, 0, 0, 0, 0, 0, 0})).result, 0);
}

TEST(ProxyHandshake, SilentProxyFailsAtTheTimeOutForEveryType) {
  for (int type : {PROXY_SOCKS4, PROXY_SOCKS5, PROXY_HTTP}) {
    const auto start = mono_ms();
    // The peer stays open and silent, so the time-out is the sole way out. The user is given
    // because SOCKS 4 would otherwise fail at once.
    const Exchange x = run(config(type, "u", "p"), "", "h", 1, false, 300);
    const auto elapsed = mono_ms() - start;
    EXPECT_EQ(x.result, -1) << type;
    // The 10 ms below the time-out allow for clock rounding; the wide upper bound allows for a
    // loaded machine.
    EXPECT_GE(elapsed, 290) << type;
    EXPECT_LT(elapsed, 3000) << type;
  }
}

// A byte every 20 ms would keep a time-out alive that restarted with each read. The limit has to
// cover the handshake as a whole: about 20 bytes arrive in 400 ms, far too few to fail for an
// overlong line.
TEST(ProxyHandshake, DrippingProxyCannotStretchTheTimeOut) {
  SocketPair pair;
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    pair.peerWrites("HTTP/1.0 200 OK\r\n");
    while (!stop) {
      pair.peerWrites("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = mono_ms();
  EXPECT_EQ(proxy_handshake(config(PROXY_HTTP), pair.near(), "h", 1, 400), -1);
  const auto elapsed = mono_ms() - start;
  // The thread uses pair by reference, so it is stopped and joined before pair is closed at the
  // end of the test.
  stop = true;
  dripper.join();
  EXPECT_LT(elapsed, 2000);
}

TEST(ProxyHandshake, TypeNoneDoesNothing) {
  const Exchange x = run(config(PROXY_NONE), "");
  EXPECT_EQ(x.result, 0);
  EXPECT_EQ(x.sent, "");
}

TEST(ProxyHandshake, CredentialsNeverReachTheLog) {
  LogCapture capture(0);
  proxy_config c = config(PROXY_HTTP, "ann", "hunter2");
  c.debug = true;
  // Both runs are refused by the proxy, so the messages of the failure paths are searched as well.
  run(c, "HTTP/1.0 407 No\r\n\r\n");
  run(config(PROXY_SOCKS5, "ann", "hunter2"), bytes({5, 2, 1, 1}));
  EXPECT_EQ(capture.all().find("hunter2"), std::string::npos);
  // The encoded form gives the password away just as the plain text does.
  EXPECT_EQ(capture.all().find(base64_encode("ann:hunter2")), std::string::npos);
}

}  // namespace
