// GCC 12 reports a false "may be used uninitialized" inside boost::signals2's
// slot-group key (boost::optional) when a slot is connected.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/detail/service_url.h"
#include "cloud/halvio_client.h"
#include "cloud_test_support.h"
#include "doubles/cloud/scripted_http_server.h"
#include "doubles/dns/name_server_double.h"
#include "support/host_names.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

struct SignInTest : ::testing::Test {
  CloudBed bed;
  HalvioClient client{bed.settings()};
  std::vector<int> states;
  SignInTest() {
    client.stateChanged.connect([this](HalvioClient::ConnectionState s) { states.push_back(s); });
  }
};

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"alice:", "YWxpY2U6"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, base64Encode(c.first)) << c.first;
  EXPECT_EQ(std::string::npos, base64Encode(std::string(300, 'A')).find('\n'));  // no line breaks
}

TEST_F(SignInTest, AcceptedWith200Or302) {
  for (int status : {200, 302}) {
    SCOPED_TRACE(status);
    states.clear();
    bed.service->clearLog();
    bed.service->setSignInStatus(status);
    EXPECT_TRUE(client.login("alice", "secret"));
    EXPECT_EQ((std::vector<int>{1, 2}), states);
    EXPECT_EQ(HalvioClient::Connected, client.connectionState());
    EXPECT_EQ("alice", client.userName());
    EXPECT_EQ("secret", client.password());
    EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", client.authorization());
    EXPECT_EQ("alice-p2p", client.accountName());
    auto requests = bed.service->requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/auth/j_spring_security_check", requests[0].target);
    EXPECT_EQ("pemtiv", requests[0].header("Authorization"));
    EXPECT_EQ("*/*", requests[0].header("Accept"));
    EXPECT_EQ("application/x-www-form-urlencoded; charset=UTF-8", requests[0].header("Content-Type"));
    EXPECT_EQ("j_username=alice&j_password=secret", requests[0].body);
  }
}

// A sign-in the service accepts (200 or 302) but that opens no session (no
// Set-Cookie) has not signed in: every later request would be refused. It
// fails naming the service, with no status of a refusal, and keeps the
// credentials of the sign-in before.
TEST_F(SignInTest, AnAcceptedSignInWithoutASessionFails) {
  ASSERT_TRUE(client.login("alice", "secret"));
  bed.service->signInWithoutSession(true);
  for (int status : {200, 302}) {
    SCOPED_TRACE(status);
    states.clear();
    bed.service->setSignInStatus(status);
    EXPECT_FALSE(client.login("bob", "other"));
    EXPECT_EQ((std::vector<int>{1, 0}), states);
    EXPECT_EQ("the cloud service at " + bed.hostPort() + " accepted the sign-in but gave no session",
              client.lastLoginError());
    EXPECT_EQ(0, client.lastLoginStatus());
    EXPECT_EQ("alice", client.userName());
  }
}

// A reply with neither a length nor chunks ends at the close (RFC 9112
// 6.3): when the service closes, the sign-in and the device list read their
// bodies to it and work; when it holds the connection open, the reply is
// never whole and the sign-in fails at the limit, naming the service as
// silent, not as signed in with an empty body.
TEST(UnframedCloudReplies, RunUntilTheCloseAndFailAtTheLimitWhenNoneComes) {
  CloudBed bed;
  CloudDevice device;
  device.username = "dev-a";
  device.alias = "Home NAS";
  device.id = "c1";
  bed.service->addDevice(device);
  bed.service->setUnframed(true, false);
  {
    HalvioClient client(bed.settings());
    ASSERT_TRUE(client.login("alice", "secret")) << client.lastLoginError();
    const std::vector<DeviceInfo> devices = client.getDevices(false);
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ("Home NAS", devices[0].alias);
  }
  bed.service->setUnframed(true, true);
  CloudSettings settings = bed.settings();
  settings.timeout = std::chrono::milliseconds(1500);
  HalvioClient held(settings);
  EXPECT_FALSE(held.login("alice", "secret"));
  EXPECT_EQ("the cloud service at " + bed.hostPort() + " did not answer within 1.5 s",
            held.lastLoginError());
}

TEST_F(SignInTest, RefusalKeepsTheEarlierCredentials) {
  ASSERT_TRUE(client.login("alice", "secret"));
  states.clear();
  EXPECT_FALSE(client.login("alice", "wrong"));
  EXPECT_EQ((std::vector<int>{1, 0}), states);
  EXPECT_EQ("secret", client.password());
  EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", client.authorization());
  EXPECT_EQ("alice-p2p", client.accountName());
}

TEST_F(SignInTest, TransportFailuresGiveFalse) {
  bed.service->setNonHttp(true);
  EXPECT_FALSE(client.login("alice", "secret"));
  EXPECT_EQ((std::vector<int>{1, 0}), states);
  CloudSettings nowhere = bed.settings();
  nowhere.baseUrl = "https://127.0.0.1:1";
  HalvioClient other(nowhere);
  EXPECT_FALSE(other.login("alice", "secret"));
  EXPECT_EQ("", other.authorization());
}

// The service by its host name, as the product's default names it. Where no
// name server can be reached (a home without the internet) the service was
// not reached, and the stored user gets the offline view; a name server
// that answers "no such name" is an answer: the name is wrong, not the
// network gone. Resolved, the name signs in.
TEST(CloudByName, NoNameServerMeansNotReachedAndNoSuchNameIsAnAnswer) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  if (!privateNames()) GTEST_SKIP() << "needs name files of its own (a private mount namespace)";
  CloudBed bed;
  ASSERT_EQ(bed.settings().baseUrl.find(std::string("https://") + kCloudHostName + ":"), 0u);
  {
    HalvioClient client(bed.settings());
    EXPECT_TRUE(client.login("alice", "secret")) << client.lastLoginError();
  }
  CloudSettings unknown = bed.settings();
  unknown.baseUrl = "https://nowhere.halvio.test:" + std::to_string(bed.service->port());
  struct Case {
    const char* what;
    bool withNameServer;
    bool unreached;
    const char* cause;
  };
  for (const Case& c : {Case{"no name server reachable", false, true, "Temporary failure in name resolution"},
                        Case{"a name server that says no such name", true, false, "Name or service not known"}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<NameServerDouble> server;
    std::unique_ptr<NameServerInUse> asked;
    if (c.withNameServer) {
      server = std::make_unique<NameServerDouble>();
      asked = std::make_unique<NameServerInUse>(server->address());
    }
    HalvioClient client(unknown);
    EXPECT_FALSE(client.login("alice", "secret"));
    EXPECT_EQ(client.lastLoginUnreached(), c.unreached);
    EXPECT_NE(client.lastLoginError().find(c.cause), std::string::npos) << client.lastLoginError();
    EXPECT_NE(client.lastLoginError().find("nowhere.halvio.test"), std::string::npos) << client.lastLoginError();
    if (server) EXPECT_GT(server->answered(), 0);
  }
  // Only the sign-in by the right name reached the service.
  EXPECT_EQ(bed.service->requests().size(), 1u);
}

// A service that accepts the connection and then says nothing: the sign-in
// and every other request end at the client's time limit, whichever part of
// the exchange the service went silent in (the TLS handshake, or the reply
// after a handshake and a whole request), and name the service as silent.
TEST(SilentCloudService, RequestsEndAtTheLimitAndNameTheServiceAsSilent) {
  using SteadyClock = std::chrono::steady_clock;
  CloudBed bed;
  SilentService silent;
  ScriptedHttpServer::Options tls;
  tls.certFile = bed.cert.certFile;
  tls.keyFile = bed.cert.keyFile;
  ScriptedHttpServer mute(tls, [](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.silent = true;
    return reply;
  });
  const struct {
    const char* what;
    std::string hostPort;
  } cases[] = {
      {"no TLS handshake", "127.0.0.1:" + std::to_string(silent.server.port())},
      {"no reply to the request", "127.0.0.1:" + std::to_string(mute.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudSettings settings = bed.settings();
    settings.baseUrl = "https://" + c.hostPort;
    settings.timeout = std::chrono::milliseconds(2000);
    const std::string expected = "the cloud service at " + c.hostPort + " did not answer within 2 s";
    HalvioClient client(settings);
    // A bound well below the 15 s the client used to wait, with room for a
    // loaded machine; and not before the limit.
    const auto tookWithinTheLimit = [](SteadyClock::time_point started) {
      const auto took = SteadyClock::now() - started;
      EXPECT_GE(took, std::chrono::milliseconds(1900));
      EXPECT_LT(took, std::chrono::seconds(12));
    };
    auto started = SteadyClock::now();
    EXPECT_FALSE(client.login("alice", "secret"));
    tookWithinTheLimit(started);
    EXPECT_EQ(expected, client.lastLoginError());
    EXPECT_EQ(0, client.lastLoginStatus());
    started = SteadyClock::now();
    try {
      client.requestUserName();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(expected, e.what());
    }
    tookWithinTheLimit(started);
  }
  EXPECT_EQ(2u, mute.requests().size()) << "the service behind TLS had the whole requests";
}

// Over an address that is not https the password would go out in clear text
// and any 200 answer would count as a signed-in account: the client refuses
// such an address before it connects anywhere.
TEST(CloudAddress, OnlyHttpsIsUsed) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 16));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  for (const std::string& base : {"http://" + hostPort, "HTTP://" + hostPort, hostPort, "ftp://" + hostPort,
                                  " https://" + hostPort}) {
    SCOPED_TRACE(base);
    CloudSettings settings;
    settings.baseUrl = base;
    settings.timeout = std::chrono::milliseconds(300);
    HalvioClient client(settings);
    EXPECT_FALSE(client.login("alice", "secret"));
    EXPECT_EQ(HalvioClient::Disconnected, client.connectionState());
    EXPECT_EQ("", client.authorization());
    try {
      client.getDevices(false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("The cloud service address must begin with https:// (nothing was sent)", e.what());
    }
    EXPECT_THROW(client.requestUserName(), std::runtime_error);
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(0, ::poll(&waiting, 1, 100)) << "a connection reached the listening socket";
  ::close(listener);
}

TEST(CloudAddress, JoinsBaseAndPathWithOneSlash) {
  const struct {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://h:8443", "/auth/x", "https://h:8443/auth/x"},
      {"https://h:8443/", "/auth/x", "https://h:8443/auth/x"},
      {"https://h:8443//", "//auth/x", "https://h:8443/auth/x"},
      {"https://h:8443", "auth/x", "https://h:8443/auth/x"},
      {"https://h/api", "/auth/x", "https://h/api/auth/x"},
      {"https://h/api/", "/auth/x", "https://h/api/auth/x"},
      {"https://", "/auth/x", "https:///auth/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, cloud_detail::serviceUrl(c.base, c.path)) << c.base << " " << c.path;
}

// With a slash at the end of the base address the client used to ask for
// "//auth/...", a path the service does not know and answers with 200, and a
// wrong password signed in. A base with a path of its own keeps it.
TEST(CloudAddress, ABaseAddressWithSlashesReachesTheSignInPath) {
  CloudBed bed;
  CloudSettings settings = bed.settings();
  settings.baseUrl = bed.service->baseUrl() + "/";
  HalvioClient client(settings);
  EXPECT_FALSE(client.login("alice", "wrong"));
  EXPECT_EQ(401, client.lastLoginStatus());
  EXPECT_TRUE(client.login("alice", "secret"));
  for (const HttpRequestRecord& request : bed.service->requests())
    EXPECT_EQ("/auth/j_spring_security_check", request.target);

  ScriptedHttpServer::Options tls;
  tls.certFile = bed.cert.certFile;
  tls.keyFile = bed.cert.keyFile;
  ScriptedHttpServer below(tls, [](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.bytes = httpReply(200, "OK", "", {{"Set-Cookie", "JSESSIONID=s1; Path=/"}});
    return reply;
  });
  settings.baseUrl = "https://127.0.0.1:" + std::to_string(below.port()) + "/api/";
  HalvioClient other(settings);
  EXPECT_TRUE(other.login("alice", "secret"));
  ASSERT_EQ(1u, below.requests().size());
  EXPECT_EQ("/api/auth/j_spring_security_check", below.requests()[0].target);
}

// A service that closes the connection before its reply is whole (inside the
// status line, inside the header block, before the length it announced or
// before the last chunk) has not answered: the sign-in fails naming the
// service, and so does every other request; none of them counts a status.
TEST(CutOffCloudService, RequestsFailNamingTheService) {
  CloudBed bed;
  std::string signInReply, otherReply;
  std::mutex mutex;
  ScriptedHttpServer::Options tls;
  tls.certFile = bed.cert.certFile;
  tls.keyFile = bed.cert.keyFile;
  ScriptedHttpServer cutting(tls, [&](const HttpRequestRecord& request) {
    std::lock_guard<std::mutex> lock(mutex);
    ScriptedReply reply;
    reply.bytes = request.target == "/auth/j_spring_security_check" ? signInReply : otherReply;
    return reply;
  });
  CloudSettings settings = bed.settings();
  settings.baseUrl = "https://127.0.0.1:" + std::to_string(cutting.port());
  const std::string named = "the cloud service at 127.0.0.1:" + std::to_string(cutting.port()) +
                            " closed the connection before its reply was whole";
  const std::string whole = "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=s1\r\nContent-Length: 0\r\n\r\n";
  const std::string heads[] = {
      "",
      "HTTP/1.1 200",
      "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\nContent-Ty",
      "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\n",
      "HTTP/1.1 302 Found\r\nLocation: /index.html\r\n\r",
      // The sign-in's own body counts too: a reply is whole or no reply,
      // a refusal included.
      "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=s1\r\nP2P-Username: alice\r\nContent-Length: 100\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n<html>",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    {
      std::lock_guard<std::mutex> lock(mutex);
      signInReply = head;
    }
    HalvioClient client(settings);
    EXPECT_FALSE(client.login("alice", "secret"));
    EXPECT_EQ(named, client.lastLoginError());
    EXPECT_EQ(0, client.lastLoginStatus());
    EXPECT_EQ("", client.accountName());
    EXPECT_EQ("", client.authorization());
  }
  const std::string bodies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<a>",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<a>\r\n",
      "HTTP/1.1 200 OK\r\nContent-Le",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    {
      std::lock_guard<std::mutex> lock(mutex);
      signInReply = whole;
      otherReply = body;
    }
    HalvioClient client(settings);
    ASSERT_TRUE(client.login("alice", "secret"));
    try {
      client.getDevices(false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(named, e.what());
    }
  }
}

// A sign-in reply that is whole but not valid HTTP/1.x is no answer of the
// service: the sign-in fails naming it, with no status; interim replies
// before the final one are passed over.
TEST(InvalidCloudReplies, SignInFailsNamingTheServiceAndPassesOverInterimReplies) {
  CloudBed bed;
  std::string signInReply;
  std::mutex mutex;
  ScriptedHttpServer::Options tls;
  tls.certFile = bed.cert.certFile;
  tls.keyFile = bed.cert.keyFile;
  ScriptedHttpServer service(tls, [&](const HttpRequestRecord&) {
    std::lock_guard<std::mutex> lock(mutex);
    ScriptedReply reply;
    reply.bytes = signInReply;
    return reply;
  });
  CloudSettings settings = bed.settings();
  settings.baseUrl = "https://127.0.0.1:" + std::to_string(service.port());
  const std::string named = "the cloud service at 127.0.0.1:" + std::to_string(service.port()) +
                            " sent a reply that is not valid HTTP (";
  const struct {
    std::string reply;
    const char* why;  // null: signed in
  } cases[] = {
      {"HTTP/2 200\r\nP2P-Username: alice\r\nContent-Length: 0\r\n\r\n", "Invalid status line)"},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "Invalid status line)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello", "Invalid Content-Length)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length)"},
      {"HTTP/1.1 200 OK\r\nP2P Username: alice\r\nContent-Length: 0\r\n\r\n", "Invalid response header)"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nP2P-Username: alice\r\nSet-Cookie: JSESSIONID=s1\r\n"
       "Content-Length: 0\r\n\r\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard<std::mutex> lock(mutex);
      signInReply = c.reply;
    }
    HalvioClient client(settings);
    EXPECT_EQ(c.why == nullptr, client.login("alice", "secret"));
    EXPECT_EQ(0, client.lastLoginStatus());
    EXPECT_EQ(c.why ? named + c.why : std::string(), client.lastLoginError());
    EXPECT_EQ(c.why ? "" : "alice", client.accountName());
  }
}

TEST_F(SignInTest, EncodesTheFormAndTheAuthorization) {
  CloudServiceDouble::Options options;
  options.certFile = bed.cert.certFile;
  options.keyFile = bed.cert.keyFile;
  options.user = "a b&c=d";
  options.password = "";
  options.accountName = "";
  CloudServiceDouble service(options);
  CloudSettings settings = bed.settings();
  settings.baseUrl = service.baseUrl();
  HalvioClient other(settings);
  EXPECT_TRUE(other.login("a b&c=d", ""));
  EXPECT_EQ("j_username=a%20b%26c%3Dd&j_password=", service.requests()[0].body);
  EXPECT_EQ("Basic " + base64Encode("a b&c=d:"), other.authorization());
  EXPECT_EQ("", other.accountName());
}

TEST_F(SignInTest, SendsBackOnlyTheNameValuePairsOfEveryCookie) {
  ASSERT_TRUE(client.login("alice", "secret"));
  client.requestUserName();
  auto calls = bed.service->calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("JSESSIONID=s1; ROUTE=r1", calls[0].cookie);
}

TEST_F(SignInTest, SignOutClearsAndCancels) {
  ASSERT_TRUE(client.login("alice", "secret"));
  states.clear();
  client.logout();
  EXPECT_EQ((std::vector<int>{3, 0}), states);
  auto requests = bed.service->requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("/auth/j_spring_security_logout", requests[1].target);
  EXPECT_EQ("JSESSIONID=s1; ROUTE=r1", requests[1].header("Cookie"));
  EXPECT_EQ("", client.userName());
  EXPECT_EQ("", client.password());
  EXPECT_EQ("", client.authorization());
  EXPECT_EQ("alice-p2p", client.accountName());

  bed.service->clearLog();
  DeviceInfo info;
  info.cloudId = "c1";
  info.lanAddress = "127.0.0.2";
  try {
    client.getDevices(false);
    ADD_FAILURE();
  } catch (const operation_cancelled& e) {
    EXPECT_STREQ("Operation cancelled", e.what());
  }
  EXPECT_THROW(client.requestUserName(), operation_cancelled);
  EXPECT_THROW(client.uploadUrl(info), operation_cancelled);
  EXPECT_THROW(client.createWebLink(info, 0, 0, "", false, "/a"), operation_cancelled);
  client.logout();
  EXPECT_TRUE(bed.service->requests().empty());

  EXPECT_TRUE(client.login("alice", "secret"));
  EXPECT_NO_THROW(client.requestUserName());
}

TEST_F(SignInTest, SignOutBeforeSignInSendsNoCookie) {
  client.logout();
  EXPECT_EQ((std::vector<int>{3, 0}), states);
  auto requests = bed.service->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(requests[0].hasHeader("Cookie"));
  EXPECT_THROW(client.requestUserName(), operation_cancelled);
}

TEST_F(SignInTest, DestructionWaitsForRequestsInFlight) {
  bed.service->addDevice({});
  ASSERT_TRUE(client.login("alice", "secret"));
  auto* late = new HalvioClient(bed.settings());
  ASSERT_TRUE(late->login("alice", "secret"));
  bed.service->setDelay(std::chrono::milliseconds(600));
  std::vector<DeviceInfo> devices;
  bool failed = false;
  std::thread worker([&] {
    try {
      devices = late->getDevices(false);
    } catch (const std::exception&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  delete late;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  worker.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(devices.empty());  // the one Device has no username
}

TEST_F(SignInTest, ThreadsShareOneClient) {
  ASSERT_TRUE(client.login("alice", "secret"));
  bed.service->clearLog();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          client.getDevices(false);
          client.requestUserName();
        } catch (const std::exception&) {
          ++failures;
        }
        (void)client.authorization();
        (void)client.accountName();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  for (const CloudCall& call : bed.service->calls()) EXPECT_EQ("JSESSIONID=s1; ROUTE=r1", call.cookie);

  // Sign-out while requests run: each of them succeeds or is cancelled.
  threads.clear();
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          client.getDevices(false);
        } catch (const operation_cancelled&) {
        } catch (const znl_error&) {  // a request that left before sign-out, answered after it
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  client.logout();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(HalvioClient::Disconnected, client.connectionState());
}

TEST_F(SignInTest, DestructionWithoutRequestsReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  { HalvioClient idle(bed.settings()); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace halvio::test
