// POSTs through real proxies (tinyproxy with CONNECT and Basic credentials,
// danted with SOCKS 5 user and password) and through the SOCKS 4/4A double,
// reaching the HTTP/1.1 double with the exact request bytes. All inside the
// test's private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "doubles/http11/http11_double.h"
#include "doubles/socks4/socks4_double.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/http_post.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/util/sock.h"
#include "peers/danted_server.h"
#include "peers/tinyproxy_server.h"
#include "support/netns.h"

namespace {

using halvio::test::DantedServer;
using halvio::test::Http11Double;
using halvio::test::Http11Reply;
using halvio::test::Http11Request;
using halvio::test::LogCapture;
using halvio::test::Socks4Double;
using halvio::test::TinyproxyServer;

// Points the process-wide proxy settings at a proxy, sends POSTs through it and checks what
// reaches the far end and what comes back. The proxy or double is started first, then useProxy()
// selects it, then post() connects through it and speaks HTTP on the same socket. The fixture's
// server_ is the final destination and keeps the raw requests, so equality with expectedRaw()
// shows that the proxy handshake left no bytes in the stream. Settings and connect timeout outlive
// a test, so TearDown() resets both.
const std::string kRequestBody = "command=6&register=r1&username=ann";

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    server_ = std::make_unique<Http11Double>([](const Http11Request&) {
      return Http11Reply{halvio::test::http11LengthReply(200, "ip=5.0.0.9&mask=255.0.0.0")};
    });
  }
  void TearDown() override {
    proxy_cleanup();
    proxy_set_in_use(false);
    // Undoes the 400 set by the test with silent proxies; the value is global and would otherwise
    // shorten the connects of later tests.
    sock_set_connect_timeout(10000);
  }

  // A null user or password is left unset, not written as empty, so the cases without credentials
  // count on proxy_init() keeping nothing from an earlier call. The settings are put in use only
  // after they are filled in.
  void useProxy(int type, int port, const char* user, const char* password) {
    proxy_settings* settings = proxy_init();
    proxy_set_int(settings, "proxy_type", type);
    proxy_set_str(settings, "proxy_host", "127.0.0.1");
    proxy_set_int(settings, "proxy_port", port);
    if (user) proxy_set_str(settings, "proxy_user", user);
    if (password) proxy_set_str(settings, "proxy_password", password);
    proxy_set_in_use(true);
  }

  // Opens the control channel's way (sock_connect, proxy allowed) and posts.
  // The status of the POST, or the socket's failure (-1 / -2).
  int post(std::string* body = nullptr) {
    const int sock = sock_connect(0, "127.0.0.1", server_->port(), false, true);
    // The shift by 100 keeps a failed connect apart from a negative status of http_post(): -1
    // becomes -101, which the tests write as -1 - 100.
    if (sock < 0) return sock - 100;
    const int status = http_post(sock, "control.example", "/peer/request", kRequestBody, 3000, nullptr, body);
    sock_close(sock);
    return status;
  }

  std::string expectedRaw() const { return http_post_request("control.example", "/peer/request", kRequestBody); }

  std::unique_ptr<Http11Double> server_;
};

TEST_F(ThroughProxy, TinyproxyWithoutCredentials) {
  TinyproxyServer proxy;
  proxy.start();
  useProxy(PROXY_HTTP, TinyproxyServer::kPort, nullptr, nullptr);
  std::string body;
  EXPECT_GT(post(&body), 0) << proxy.log();
  EXPECT_EQ(body, "ip=5.0.0.9&mask=255.0.0.0");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].raw, expectedRaw());
}

TEST_F(ThroughProxy, TinyproxyWithBasicCredentials) {
  TinyproxyServer proxy("nodeuser", "s3cret-pw");
  proxy.start();
  // Capturing starts before the password is set, so the search at the end covers the setup, the
  // good POST and both refusals.
  LogCapture capture(0);
  useProxy(PROXY_HTTP_CONNECT, TinyproxyServer::kPort, "nodeuser", "s3cret-pw");
  std::string body;
  EXPECT_GT(post(&body), 0) << proxy.log();
  EXPECT_EQ(body, "ip=5.0.0.9&mask=255.0.0.0");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].raw, expectedRaw());

  // Wrong password and no credentials at all: refused, nothing reaches the server.
  useProxy(PROXY_HTTP_CONNECT, TinyproxyServer::kPort, "nodeuser", "wrong");
  // -101 means that sock_connect() itself failed: the refusal shows during the proxy handshake,
  // before http_post() is called.
  EXPECT_EQ(post(), -1 - 100);
  useProxy(PROXY_HTTP_CONNECT, TinyproxyServer::kPort, nullptr, nullptr);
  EXPECT_EQ(post(), -1 - 100);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(capture.all().find("s3cret-pw"), std::string::npos);
}

TEST_F(ThroughProxy, DantedSocks5WithUserAndPassword) {
  DantedServer proxy("S0cks pass");
  proxy.start();
  useProxy(PROXY_SOCKS5, DantedServer::kPort, DantedServer::kUser, "S0cks pass");
  std::string body;
  EXPECT_GT(post(&body), 0) << proxy.log();
  EXPECT_EQ(body, "ip=5.0.0.9&mask=255.0.0.0");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].raw, expectedRaw());

  useProxy(PROXY_SOCKS5, DantedServer::kPort, DantedServer::kUser, "not the password");
  EXPECT_EQ(post(), -1 - 100);
  useProxy(PROXY_SOCKS5, DantedServer::kPort, nullptr, nullptr);  // offers no authentication only
  EXPECT_EQ(post(), -1 - 100);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ThroughProxy, Socks4aDouble) {
  Socks4Double proxy(Socks4Double::Mode::Relay, "nodeuser");
  useProxy(PROXY_SOCKS4, proxy.port(), "nodeuser", nullptr);
  std::string body;
  EXPECT_GT(post(&body), 0);
  EXPECT_EQ(body, "ip=5.0.0.9&mask=255.0.0.0");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].raw, expectedRaw());
  ASSERT_EQ(proxy.requests().size(), 1u);
  const auto request = proxy.requests()[0];
  EXPECT_EQ(request.version, 4);
  EXPECT_EQ(request.command, 1);
  EXPECT_EQ(request.port, server_->port());
  // SOCKS 4A marks a request that carries a host name with an address 0.0.0.x where x is not zero.
  // The target goes out as a name even though it is a dotted address, so the double finds it in
  // host.
  EXPECT_EQ(request.address, "0.0.0.1");
  EXPECT_EQ(request.user, "nodeuser");
  EXPECT_EQ(request.host, "127.0.0.1");

  useProxy(PROXY_SOCKS4, proxy.port(), "someone-else", nullptr);  // the double refuses (91)
  EXPECT_EQ(post(), -1 - 100);
}

TEST_F(ThroughProxy, SilentAndShortSocks4ProxiesFail) {
  // Bounds the wait for the proxy that never answers, so that its round stays below the 3000 ms
  // checked in the loop.
  sock_set_connect_timeout(400);
  for (auto mode : {Socks4Double::Mode::Silent, Socks4Double::Mode::ShortReply, Socks4Double::Mode::Refuse}) {
    Socks4Double proxy(mode);
    useProxy(PROXY_SOCKS4, proxy.port(), "", nullptr);
    const auto start = mono_ms();
    EXPECT_EQ(post(), -1 - 100);
    EXPECT_LT(mono_ms() - start, 3000);
  }
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(ThroughProxy, UnreachableProxyFails) {
  useProxy(PROXY_HTTP, 1, nullptr, nullptr);  // nothing listens on port 1
  EXPECT_EQ(post(), -1 - 100);
  useProxy(PROXY_HTTP, 8080, nullptr, nullptr);
  proxy_set_str(proxy_global(), "proxy_host", "no-such-proxy.invalid");
  EXPECT_EQ(post(), -1 - 100);
}

TEST_F(ThroughProxy, FailedHandshakeLeavesTheCallersSocketToTheCaller) {
  Socks4Double proxy(Socks4Double::Mode::Refuse);
  useProxy(PROXY_SOCKS4, proxy.port(), "", nullptr);
  // Made here rather than by sock_connect(), so the test holds the descriptor and can check that
  // it survives the refusal.
  const int sock = sock_make(0, false);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(sock_connect_socket(sock, "127.0.0.1", server_->port(), false, true), -1);
  // Still open and still ours: closing it is the caller's one close.
  EXPECT_NE(::fcntl(sock, F_GETFD), -1);
  sock_close(sock);
  // The proxy path never connects a descriptor it was not given.
  EXPECT_EQ(sock_connect_socket(-1, "127.0.0.1", server_->port(), false, true), -1);
}

}  // namespace
