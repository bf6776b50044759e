/*
 * Checks http::client byte by byte against small servers on the loopback address that send
 * scripted replies. request() connects and sends; the reply is read only when the response is
 * asked for its status, headers or body, so connect and URL errors come out of request() and reply
 * errors out of the reads. Two limits run through the tests: timeout bounds a single step,
 * exchangeLimit the whole exchange, and timedOut() and cutOff() tell how a read failed. The method
 * argument is 1 for GET and 0 for POST, and a client object serves one request.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/http_client.h"
#include "platform/exchange_abort.h"
#include "cloud_test_support.h"
#include "doubles/cloud/scripted_http_server.h"
#include "support/netns.h"

// POSIX leaves this declaration to the program. It must stand outside the namespaces to name the C
// library's variable, which SServer hands to its child process.
extern char** environ;

namespace halvio::test {
namespace {

using Clock = std::chrono::steady_clock;

// A plain server that answers every request with the same bytes.
struct Canned {
  // The handler takes copies of bytes and silent because it is called long after the constructor's
  // arguments are gone. With silent set the peer takes the request and sends no answer.
  explicit Canned(const std::string& bytes, bool silent = false)
      : server(ScriptedHttpServer::Options(), [bytes, silent](const HttpRequestRecord&) {
          ScriptedReply reply;
          reply.bytes = bytes;
          reply.silent = silent;
          return reply;
        }) {}
  // path comes without its leading slash, which is added here; an empty path gives a URL that ends
  // in "/".
  std::string url(const std::string& path = "x") const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
  }
  ScriptedHttpServer server;
};

// One second for a step keeps the failing cases short. Tests that move large bodies set ten
// seconds of their own.
http::options quick() {
  http::options options;
  options.timeout = std::chrono::milliseconds(1000);
  return options;
}

TEST(HttpClientRequest, WritesTheRequestBytesInOrder) {
  struct Case {
    const char* name;
    int method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expectedHead;  // after the HOST line
    std::string expectedTarget;
  };
  // An expectedHead of just "\r\n" means that no field follows HOST. The caller's fields come
  // sorted without regard to case, then the client's own. The default Content-Type is added only
  // with a body and only when the caller set none, in whatever case: "content-type" is enough to
  // suppress it.
  const Case cases[] = {
      {"get", 1, "ctl/x", {}, "", "\r\n", "/ctl/x"},
      {"get never sends a body", 1, "a", {}, "0123456789", "\r\n", "/a"},
      {"headers in case-blind order, no default type",
       0,
       "p",
       {{"Cookie", "c=1"}, {"Accept", "*/*"}, {"content-type", "x/y"}},
       "0123456789",
       "Accept: */*\r\ncontent-type: x/y\r\nCookie: c=1\r\nContent-Length: 10\r\n\r\n0123456789",
       "/p"},
      {"post with body gets length and default type", 0, "p", {}, "0123456789",
       "Content-Length: 10\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n\r\n0123456789", "/p"},
      {"post without body", 0, "p", {}, "", "\r\n", "/p"},
      {"empty path", 1, "", {}, "", "\r\n", "/"},
      {"encoded bytes stay encoded", 1, "a%0D%0AX-Evil:%201?q=%26", {}, "", "\r\n", "/a%0D%0AX-Evil:%201?q=%26"},
      {"raw blanks are escaped", 1, "a b\tc", {}, "", "\r\n", "/a%20b%09c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canned peer(httpReply(200, "OK", ""));
    http::client client(c.method, quick());
    for (const auto& h : c.headers) client.headers[h.first] = h.second;
    client.body.assign(c.body.begin(), c.body.end());
    client.request(peer.url(c.path));
    EXPECT_EQ(200, client.response.readStatusCode());
    ASSERT_EQ(1u, peer.server.requests().size());
    std::string port = std::to_string(peer.server.port());
    std::string expected = std::string(c.method == 1 ? "GET " : "POST ") + c.expectedTarget + " HTTP/1.1\r\n" +
                           "HOST: 127.0.0.1:" + port + "\r\n" + c.expectedHead;
    // The raw request is compared as a whole, so an additional field or a changed order fails too.
    EXPECT_EQ(expected, peer.server.requests()[0].raw);
    // After the request, client.path holds the target as it was sent, with the blanks escaped.
    EXPECT_EQ(c.expectedTarget, client.path);
  }
}

// A temporary file holding bytes, rewound; closed by the caller.
std::FILE* fileWith(const std::string& bytes) {
  // tmpfile() gives a file that disappears when it is closed, or null when none can be made; null
  // is passed on to the caller.
  std::FILE* file = std::tmpfile();
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
  }
  return file;
}

TEST(HttpClientRequest, SendsABodyFileWholeWithItsLengthAndReportsEachPiece) {
  std::string bytes(200000 + 3, '\0');
  // i * 13 alone repeats every 256 bytes; i / 1000 shifts the pattern every 1000 bytes, so that a
  // piece sent twice, dropped or out of order shows up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 1000);
  Canned peer(httpReply(200, "OK", ""));
  std::FILE* file = fileWith(bytes);
  ASSERT_NE(nullptr, file);
  std::vector<std::uint64_t> sent;
  http::options patient;
  patient.timeout = std::chrono::seconds(10);
  http::client client(0, patient);
  client.headers["Content-Type"] = "application/octet-stream";
  client.bodyFile = file;
  client.bodyFileLength = bytes.size();
  // done counts all bytes sent so far, not those of the last piece, and returning true lets the
  // upload go on.
  client.bodySent = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(bytes.size(), total);
    sent.push_back(done);
    return true;
  };
  client.request(peer.url("up"));
  EXPECT_EQ(200, client.response.readStatusCode());
  std::fclose(file);
  ASSERT_EQ(1u, peer.server.requests().size());
  const HttpRequestRecord request = peer.server.requests()[0];
  EXPECT_EQ(std::to_string(bytes.size()), request.header("Content-Length"));
  EXPECT_EQ("application/octet-stream", request.header("Content-Type"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200,000 bytes.
  EXPECT_TRUE(request.body == bytes);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(bytes.size(), sent.back());
  EXPECT_GT(sent.size(), 1u);  // in pieces
}

TEST(HttpClientRequest, ABodyFileThatEndsEarlyOrIsStoppedFailsTheRequest) {
  Canned peer(httpReply(200, "OK", ""));
  {
    std::FILE* file = fileWith("short");
    http::client client(0, quick());
    client.bodyFile = file;
    // The length announces 100 bytes but the file holds 5, so the request can never be completed
    // as announced and has to fail.
    client.bodyFileLength = 100;
    EXPECT_THROW(client.request(peer.url()), std::runtime_error);
    std::fclose(file);
  }
  {
    std::FILE* file = fileWith(std::string(300000, 'x'));
    http::client client(0, quick());
    client.bodyFile = file;
    client.bodyFileLength = 300000;
    int calls = 0;
    // True on the first call and false on the second, so the body is stopped after two pieces; the
    // count checked below shows that no further piece is reported after the refusal.
    client.bodySent = [&](std::uint64_t, std::uint64_t) { return ++calls < 2; };
    try {
      client.request(peer.url());
      ADD_FAILURE() << "a stopped body must fail the request";
    } catch (const std::system_error& e) {
      // The code sets a stop by the caller apart from a failure of the connection.
      EXPECT_EQ(std::errc::operation_canceled, e.code());
    }
    EXPECT_EQ(2, calls);
    std::fclose(file);
  }
}

TEST(HttpClientRequest, SplitsUrls) {
  std::string host, path;
  unsigned port = 0;
  bool tls = false;
  // The scheme is matched without regard to case, and its default port applies when the URL names
  // none.
  http::splitUrl("HTTPS://h/x", host, port, path, tls);
  EXPECT_EQ("h", host);
  EXPECT_EQ(443u, port);
  EXPECT_EQ("/x", path);
  EXPECT_TRUE(tls);
  http::splitUrl("http://h:8200/ctl/x", host, port, path, tls);
  EXPECT_EQ("h", host);
  EXPECT_EQ(8200u, port);
  EXPECT_EQ("/ctl/x", path);
  EXPECT_FALSE(tls);
  // A port above 65535 is refused rather than wrapped around, and so is one with anything but
  // digits in it.
  EXPECT_THROW(http::splitUrl("http://h:99999/", host, port, path, tls), std::runtime_error);
  EXPECT_THROW(http::splitUrl("http://h:8x/", host, port, path, tls), std::runtime_error);
}

TEST(HttpClientRequest, AuthorityEndsAtSlashQueryOrFragment) {
  const struct {
    const char* url;
    const char* host;
    unsigned port;
    const char* path;
  } cases[] = {
      {"http://h:8200?q=1", "h", 8200, "/?q=1"},
      {"http://h?x/y", "h", 80, "/?x/y"},
      {"http://h:8200#frag/z", "h", 8200, "/"},
      {"http://h/a/b?c#d", "h", 80, "/a/b?c"},
      {"http://h", "h", 80, "/"},
      {"https://[::1]:8443/x", "::1", 8443, "/x"},
      {"http://[fe80::1]/", "fe80::1", 80, "/"},
      {"http://[::ffff:127.0.0.1]:81?q", "::ffff:127.0.0.1", 81, "/?q"},
  };
  for (const auto& c : cases) {
    std::string host, path;
    unsigned port = 0;
    // Starts as true so that the http cases show that splitUrl writes the flag and does not merely
    // leave it alone.
    bool tls = true;
    http::splitUrl(c.url, host, port, path, tls);
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
    // rfind with position 0 can only match at the start, so this asks whether the URL begins with
    // "https".
    EXPECT_EQ(std::string(c.url).rfind("https", 0) == 0, tls) << c.url;
  }
}

// An IPv6 host is written in brackets in the Host field; what is not an IPv6
// address in brackets is refused.
TEST(HttpClientRequest, WritesAnIpv6HostInBracketsAndRefusesBrokenOnes) {
  EXPECT_EQ("[::1]:8443", http::hostPortText("::1", 8443));
  EXPECT_EQ("h:80", http::hostPortText("h", 80));
  // The request is encoded without a server here, so the HOST line can be checked for an IPv6
  // address whether or not the machine has IPv6.
  const std::string request =
      halvio::http_detail::encodeRequest(1, "::1", 8443, "/x", http::header_map(), std::vector<char>());
  EXPECT_EQ("GET /x HTTP/1.1\r\nHOST: [::1]:8443\r\n\r\n", request);
  for (const char* url : {"http://[::1/", "http://[]/", "http://[::1]x/", "http://[::1]:0/", "http://[h:st]/",
                          "http://1]0/", "http://h[1]:80/"}) {
    std::string host, path;
    unsigned port = 0;
    bool tls = false;
    EXPECT_THROW(http::splitUrl(url, host, port, path, tls), std::system_error) << url;
  }
}

TEST(HttpClientRequest, RefusesUserInfo) {
  // In the last URL the h before the @ is user info and the real host is what follows it, so a
  // reader could take the request to go elsewhere than it does.
  for (const char* url : {"http://u:p@h:8200/ctl/x", "http://@h/", "http://h@203.0.113.9/x"}) {
    std::string host, path;
    unsigned port = 0;
    bool tls = false;
    EXPECT_THROW(http::splitUrl(url, host, port, path, tls), std::runtime_error) << url;
  }
}

TEST(HttpClientRequest, RefusesHeadersThatWouldSplitTheRequest) {
  Canned peer(httpReply(200, "OK", ""));
  // A line end in a value would start a new field, with CR LF as well as with LF alone; a blank or
  // a colon in a name, or an empty name, would change where the name ends.
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\nw"}, {"X A", "v"}, {"X:A", "v"}, {"", "v"}};
  for (const auto& header : bad) {
    http::client client(1, quick());
    client.headers[header.first] = header.second;
    EXPECT_THROW(client.request(peer.url()), std::runtime_error) << header.first;
  }
  // The fields are checked before the client connects, so not even a part of the request leaves.
  EXPECT_EQ(0, peer.server.connections());
}

struct ResponseCase {
  const char* name;
  std::string reply;
  int status;
  // The status line after the code, kept with its leading blank and its CR, for example " OK\r".
  std::string message;
  std::string body;
};

TEST(HttpClientResponse, ReadsStatusHeadersAndBody) {
  // Chunk sizes are hexadecimal: "A" announces the ten bytes 0123456789, and what follows a ";" is
  // skipped. Where both framings are given the length decides, and with a length of 0 the bytes
  // behind the head are not taken for a body.
  const ResponseCase cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404, " Not Found\r", "no"},
      {"zero length ignores the rest", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\nextra", 200,
       " OK\r", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, " OK\r",
       "hello"},
      {"chunk extensions and case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       200, " OK\r", "abc0123456789"},
      {"until close", "HTTP/1.1 200 OK\r\nCONNECTION: Close\r\n\r\n" + std::string(3000, 'z'), 200, " OK\r",
       std::string(3000, 'z')},
      {"no framing runs until the close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nunframed", 200, " OK\r", "unframed"},
      {"length wins over chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 200,
       " OK\r", "abc"},
      {"folded field line", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello", 200, " OK\r", "hello"},
      {"blanks and tabs around a value", "HTTP/1.1 200 OK\r\nContent-Length:\t 5 \t\r\n\r\nhello", 200, " OK\r",
       "hello"},
      {"no blank after the colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
       " OK\r", "ok"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Canned peer(c.reply);
    http::client client(1, quick());
    client.request(peer.url());
    std::vector<char>& body = client.response.readBody();  // reads status and headers first
    EXPECT_EQ(c.status, client.response.status);
    EXPECT_EQ(c.message, client.response.statusMessage);
    EXPECT_EQ(c.body, std::string(body.begin(), body.end()));
    // A second call returns the same vector and does not read from the connection again; the bytes
    // in it must not be doubled either.
    EXPECT_EQ(&body, &client.response.readBody());
    EXPECT_EQ(c.body, std::string(client.response.readBody().begin(), client.response.readBody().end()));
  }
}

// RFC 9112 6.3: a reply with neither a length nor chunks ends at the close,
// "Connection: close" or not; only a 204 or a 304 has no body. A server that
// keeps such a connection open holds the reply until the exchange's limit.
TEST(HttpClientResponse, AnUnframedBodyRunsUntilTheClose) {
  const struct {
    const char* name;
    int status;
    const char* reason;
    bool complete;  // the reply is whole without the close
  } cases[] = {
      {"200", 200, "OK", false},
      {"404", 404, "Not Found", false},
      {"204", 204, "No Content", true},
      {"304", 304, "Not Modified", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer held(ScriptedHttpServer::Options(), [&c](const HttpRequestRecord&) {
      ScriptedReply reply;
      reply.bytes = unframedReply(c.status, c.reason, "", {{"X", "y"}});
      // The server keeps the connection open after the reply, so a client that waits for the close
      // without need is caught by the limit.
      reply.holdOpen = true;
      return reply;
    });
    http::options options;
    // timeout stays at its default, far above these 800 ms, so it is the limit for the whole
    // exchange that ends the wait.
    options.exchangeLimit = std::chrono::milliseconds(800);
    http::client client(1, options);
    client.request("http://127.0.0.1:" + std::to_string(held.port()) + "/x");
    EXPECT_EQ(c.status, client.response.readStatusCode());
    if (c.complete) {
      // With 204 and 304 the body is known to be empty from the status alone, so the read returns
      // although the connection is still open.
      EXPECT_TRUE(client.response.readBody().empty());
      EXPECT_FALSE(client.timedOut());
    } else {
      EXPECT_THROW(client.response.readBody(), http::http_error);
      EXPECT_TRUE(client.timedOut());
    }
  }
}

TEST(HttpClientResponse, KeepsTheLastOfRepeatedHeadersAndListsAll) {
  Canned peer(
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie:\tb=2 \r\nX-Folded: x\r\n  y\r\n\tz\r\nX-T: a\tb\r\n\r\n");
  http::client client(1, quick());
  client.request(peer.url());
  client.response.readHeaders();
  // The map is looked up without regard to case and holds the last value, while headerList keeps
  // each field in the order received: two cookies, X-Folded and X-T make four.
  ASSERT_EQ(1u, client.response.headers.count("SET-COOKIE"));
  EXPECT_EQ("b=2", client.response.headers.find("Set-Cookie")->second);
  EXPECT_EQ("a\tb", client.response.headers.find("X-T")->second);
  ASSERT_EQ(4u, client.response.headerList.size());
  EXPECT_EQ("a=1; Path=/", client.response.headerList[0].second);
  // Each line break together with the blanks after it becomes one blank, whether it was two spaces
  // or a tab. A tab inside an unfolded value, as in X-T, is kept.
  EXPECT_EQ("x y z", client.response.headers.find("X-Folded")->second);
}

TEST(HttpClientResponse, RejectsWhatIsNotAWholeHttpReply) {
  // Each reply is wrong in one way and names the error expected for it. The overlong chunk size
  // has more hex digits than 64 bits can hold, so it must be caught while it is being read and not
  // after it has wrapped to a small number. The line after an interim reply is checked like the
  // first.
  const std::pair<const char*, std::string> cases[] = {
      {"Non-HTTP response", "SSH-2.0-x\r\n"},
      {"Non-HTTP response", ""},
      {"Invalid status line", "HTTP/1.1 abc\r\n\r\n"},
      // Only HTTP/1.x with a status of three digits (RFC 9112 4).
      {"Invalid status line", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n"},
      {"Invalid status line", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"},
      {"Invalid status line", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"Invalid status line", "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"Invalid status line", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2000 OK\r\n\r\n"},
      // A length that is not digits alone, or two that differ (RFC 9110 8.6).
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"},
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello"},
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello"},
      {"Truncated response", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"Truncated response", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"Truncated response", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"Invalid Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"},
      {"Response too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n"},
      {"Response too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n"},
      {"Response header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"Invalid response header", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the replies carries a header of 70,000 characters.
    SCOPED_TRACE(c.second.substr(0, 60));
    Canned peer(c.second);
    http::client client(1, quick());
    client.request(peer.url());
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second read fails the same way
      try {
        client.response.readBody();
        ADD_FAILURE() << "no error";
      } catch (const http::http_error& e) {
        EXPECT_STREQ(c.first, e.what());
      }
    }
  }
}

// Interim replies (1xx) before the final one are read and passed over (RFC
// 9110 15.2), and so are their fields; repeated lengths that agree are one.
TEST(HttpClientResponse, PassesOverInterimRepliesAndAgreeingLengths) {
  // Lengths that agree may come as repeated fields or as a list in one field: "2" and "2, 2"
  // together mean 2. The 204 case has no reason phrase, and not even the blank in front of it.
  const struct {
    std::string reply;
    int status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.0 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno",
       401, "no"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    Canned peer(c.reply);
    http::client client(1, quick());
    client.request(peer.url());
    EXPECT_EQ(c.status, client.response.readStatusCode());
    EXPECT_EQ(std::string(c.body), std::string(client.response.readBody().begin(), client.response.readBody().end()));
    // Link came with the 103 reply only, so finding it here would mean that fields of an interim
    // reply leak into the final one.
    EXPECT_EQ(client.response.headers.find("Link"), client.response.headers.end()) << "no field of an interim reply";
  }
}

// A reply the peer cut off (inside the status line, inside the header block,
// before its length or before its last chunk) gives no status: every read
// fails, and the response says that it was cut off. Replies that came whole
// but are wrong fail without that mark.
TEST(HttpClientResponse, AReplyCutOffIsNoReply) {
  // "HTT" could still have become "HTTP/", so it counts as truncated, while "SSH" cannot and is no
  // HTTP whether its line ended or not. An empty reply has the error text of the second kind but
  // the mark of the first.
  const struct {
    const char* error;
    bool cutOff;
    std::string reply;
  } cases[] = {
      {"Non-HTTP response", true, ""},
      {"Truncated response", true, "HTTP/1.1 200"},
      {"Truncated response", true, "HTT"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\n"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\nContent-Ty"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\n"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nX: 1\r\n\r"},
      {"Truncated response", true, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"Truncated response", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0"},
      {"Non-HTTP response", false, "SSH-2.0-x"},
      {"Non-HTTP response", false, "SSH-2.0-x\r\n"},
      {"Invalid response header", false, "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Canned peer(c.reply);
    http::client client(1, quick());
    client.request(peer.url());
    try {
      const int status = client.response.readStatusCode();
      // A status may be given out only when the blank line that ends the head has arrived. Replies
      // cut inside the body do have one, so for them the failure must come from readBody()
      // instead.
      if (c.reply.find("\r\n\r\n") == std::string::npos)
        ADD_FAILURE() << "status " << status << " from a head that did not end";
      client.response.readBody();
      ADD_FAILURE() << "no error";
    } catch (const http::http_error& e) {
      EXPECT_STREQ(c.error, e.what());
    }
    EXPECT_EQ(c.cutOff, client.response.cutOff());
    // A close by the peer is no timeout; the two marks must not be mixed up.
    EXPECT_FALSE(client.timedOut());
    EXPECT_THROW(client.response.readBody(), http::http_error);
  }
}

// Field lines are read as RFC 9112 and 9110 write them: a fold is joined with
// a blank; white space before the colon, a line without a colon, a fold
// before the first field and control bytes in a value make the reply invalid,
// whatever its status.
TEST(HttpClientResponse, ReadsFieldLinesByTheOneDefinition) {
  // The NUL case is written as two literals because "\02" would be read as a single octal escape.
  // Its length of 8 is given since the text would otherwise end at the NUL: six characters, the
  // NUL and the "2".
  const struct {
    const char* name;
    std::string field;
  } invalid[] = {
      {"blank before the colon", "Content-Length : 2"},
      {"tab before the colon", "X-A\t: 1"},
      {"no colon", "no colon"},
      {"empty name", ": 1"},
      {"CR inside a value", "X-A: 1\r2"},
      {"NUL in a value", std::string("X-A: 1\0" "2", 8)},
      {"SOH ending a value", "P2P-Username: alice-p2p\x01"},
      {"DEL in a value", "X-A: 1\x7f"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    // Everything around the inserted field is valid, so only that field can be the reason for the
    // failure.
    Canned peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + c.field + "\r\n\r\nok");
    http::client client(1, quick());
    client.request(peer.url());
    try {
      // Asking for the status alone must fail already: it is not given out before the whole head
      // has been checked.
      ADD_FAILURE() << "status " << client.response.readStatusCode();
    } catch (const http::http_error& e) {
      EXPECT_STREQ("Invalid response header", e.what());
    }
    EXPECT_FALSE(client.response.cutOff());
    // The valid Content-Length in front of the bad line is not kept either.
    EXPECT_TRUE(client.response.headerList.empty());
  }
  // There is no earlier field here that the fold could continue, so it cannot be joined to
  // anything.
  Canned leading("HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\nok");
  http::client client(1, quick());
  client.request(leading.url());
  EXPECT_THROW(client.response.readHeaders(), http::http_error) << "a fold before the first field";
}

// Resident memory of this process, in KiB: "VmRSS" now or "VmHWM", its peak
// since the last resetPeakMemory(). -1 when it cannot be read.
long memoryKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Lines look like "VmRSS:   1234 kB". The colon is checked as well so that a name that merely
  // starts with field does not match; strtol then skips the blanks and stops before the unit.
  while (std::getline(status, line))
    if (line.compare(0, std::strlen(field), field) == 0 && line[std::strlen(field)] == ':')
      return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return -1;
}

bool resetPeakMemory() {
  // On Linux, writing 5 to this file sets the peak back to the present resident size. The flush
  // makes a refused write show in the stream's state before it is returned.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A peer that announces half a gigabyte (by Content-Length or by chunk size),
// sends one byte and closes: the body grows only with what arrives, so the
// failure costs next to no memory (it cost the announced size at once).
TEST(HttpClientResponse, AnnouncedSizeCostsNoMemoryBeforeTheBytesArrive) {
  // 536870912 is 512 MiB, the cap itself. 1FFFFFFF in hex is one byte less, and in the last case 1
  // + 1FFFFFFE comes to that same sum over two chunks.
  const std::pair<const char*, std::string> cases[] = {
      {"Content-Length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\nx"},
      {"chunk size below the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFF\r\nx"},
      {"second chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1FFFFFFE\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Canned peer(c.second);
    http::client client(1, quick());
    client.request(peer.url());
    // The head is read before the measurement starts, so that only what readBody() takes is
    // counted.
    client.response.readHeaders();
    if (!resetPeakMemory()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    const long before = memoryKib("VmRSS");
    try {
      client.response.readBody();
      ADD_FAILURE() << "no error";
    } catch (const http::http_error& e) {
      EXPECT_STREQ("Truncated response", e.what());
    }
    const long peak = memoryKib("VmHWM");
    // -1 would mean that the value could not be read, and the difference below would say nothing.
    ASSERT_GT(before, 0);
    // 16 MiB leaves room for ordinary buffers and is still far below the 512 MiB announced.
    EXPECT_LT(peak - before, 16 * 1024) << "peak grew by " << (peak - before) << " KiB";
    // The byte that did arrive is not left behind as if it were a body.
    EXPECT_TRUE(client.response.body.empty());
  }
}

// Bodies of every framing and size arrive whole, whatever the pieces the
// peer's writes and the client's reads cut them into.
TEST(HttpClientResponse, LargeBodiesArriveWhole) {
  std::string body(1024 * 1024 + 17, '\0');
  // The pattern shifts every 4096 bytes, so a lost or repeated block changes the bytes after it
  // and not just the length.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  const std::pair<const char*, std::string> cases[] = {
      {"length", httpReply(200, "OK", body)},
      {"chunks", chunkedReply(200, body, 100000)},
      {"until close", closeDelimitedReply(200, body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Canned peer(c.second);
    http::options patient;  // the double is slow to write a megabyte under ThreadSanitizer
    patient.timeout = std::chrono::seconds(10);
    http::client client(1, patient);
    client.request(peer.url());
    const std::vector<char>& received = client.response.readBody();
    ASSERT_EQ(body.size(), received.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), body.begin()));
  }
}

TEST(HttpClientResponse, SilentServerFailsAtTheTimeLimit) {
  Canned peer("", true);
  http::options options;
  options.timeout = std::chrono::milliseconds(400);
  http::client client(1, options);
  client.request(peer.url());
  // The clock starts after request(), which returns without waiting for an answer, so only the
  // wait of the read is measured.
  auto start = Clock::now();
  EXPECT_THROW(client.response.readStatusCode(), http::http_error);
  auto elapsed = Clock::now() - start;
  // A little less than the 400 ms is accepted for timer rounding. The upper bound is below the
  // default of 15 seconds and so shows that the client's own option was used.
  EXPECT_GE(elapsed, std::chrono::milliseconds(350));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A peer that answers a status line and then a header line every 100 ms,
// for 10 s: each read makes progress, so only a limit for the whole exchange
// ends it sooner.
struct TricklingPeer {
  LoopbackServer server{"trickling peer", [this](int fd) {
                          if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
                          // poll() serves as a pause of 100 ms that a stopping server can cut
                          // short: it returns 0 when the time is up and 1 when wakeFd becomes
                          // readable, which ends the loop. The loop also ends when sending fails
                          // because the client has gone.
                          pollfd stop{server.wakeFd(), POLLIN, 0};
                          for (int line = 0; line < 100 && !server.stopping() && ::poll(&stop, 1, 100) == 0 &&
                                             sendAll(fd, "X: y\r\n");
                               ++line) {
                          }
                        }};
};

// With a limit for the whole exchange, a peer that keeps sending a little is
// stopped at the limit as a silent one is, and both count as timed out; a
// peer that answered, or refused the connection, does not.
TEST(HttpClientResponse, ExchangeLimitEndsPeersThatKeepSendingALittle) {
  TricklingPeer trickling;
  SilentService silent;
  http::options options;
  options.timeout = std::chrono::milliseconds(5000);  // each step's limit: never reached here
  options.exchangeLimit = std::chrono::milliseconds(1500);
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"a header line every 100 ms", trickling.server.port()},
      {"silent", silent.server.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    http::client client(1, options);
    const auto started = Clock::now();
    client.request("http://127.0.0.1:" + std::to_string(c.second) + "/x");
    // The error itself is not examined; the time taken and timedOut() tell what ended the read.
    try {
      client.response.readHeaders();
    } catch (const http::http_error&) {
    }
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(client.timedOut());
  }
  Canned answered(httpReply(200, "OK", "body"));
  http::client whole(1, options);
  whole.request(answered.url());
  EXPECT_EQ("body", std::string(whole.response.readBody().begin(), whole.response.readBody().end()));
  EXPECT_FALSE(whole.timedOut());
  http::client refused(1, options);
  // The test counts on nothing listening on port 1, so the connection is refused at once: a
  // failure, but not a timeout.
  EXPECT_THROW(refused.request("http://127.0.0.1:1/"), std::system_error);
  EXPECT_FALSE(refused.timedOut());
}

// A peer that sends a byte a second (in the head, in a body by length, by
// chunks or until the close) is ended by the exchange's limit, well before
// its bytes are out; the same with no limit of its own but a stop
// (halvio::abortExchanges, for good: in a child process).
std::vector<std::pair<const char*, ScriptedReply>> byteASecondReplies() {
  // bytes go out together; trickled then follows one byte at a time. The split decides where in
  // the reply the client gets stuck.
  const auto trickle = [](const std::string& bytes, const std::string& trickled) {
    ScriptedReply reply;
    reply.bytes = bytes;
    reply.trickled = trickled;
    reply.trickleEvery = std::chrono::milliseconds(1000);
    return reply;
  };
  // The chunk size 258 is hexadecimal: 2 * 256 + 5 * 16 + 8 = 600, exactly the number of bytes
  // that trickle, so the chunk is not cut short by its size.
  return {
      {"a head that never ends", trickle("HTTP/1.1 200 OK\r\nX-Pad: a", std::string(600, 'a'))},
      {"a body by its length", trickle("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n", std::string(600, 'x'))},
      {"a chunk", trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n", std::string(600, 'x'))},
      {"a body until the close", trickle("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(600, 'x'))},
      {"an unframed body", trickle("HTTP/1.1 200 OK\r\n\r\n", std::string(600, 'x'))},
  };
}

TEST(HttpClientResponse, APeerThatSendsAByteASecondEndsAtTheLimit) {
  for (const auto& c : byteASecondReplies()) {
    SCOPED_TRACE(c.first);
    const ScriptedReply canned = c.second;
    ScriptedHttpServer peer(ScriptedHttpServer::Options(), [canned](const HttpRequestRecord&) { return canned; });
    http::options options;
    // A byte each second keeps every single step below the default timeout of 15 seconds, so
    // without this limit the read would go on to the last byte.
    options.exchangeLimit = std::chrono::milliseconds(2500);
    http::client client(1, options);
    const auto started = Clock::now();
    client.request("http://127.0.0.1:" + std::to_string(peer.port()) + "/x");
    EXPECT_THROW(client.response.readBody(), http::http_error);
    EXPECT_TRUE(client.timedOut());
    // 600 bytes at a byte a second would take ten minutes.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  }
}

// The child waits with a step limit of an hour, so in the time of the test only the stop can end
// its read, and timedOut() must remain false to set a stop apart from a limit. _Exit leaves at
// once with the code and runs no destructors or exit handlers in the child.
TEST(HttpClientResponseDeathTest, APeerThatSendsAByteASecondEndsAtAStop) {
  // The child runs this test again up to its case (its own peer, its own
  // network namespace): nothing is shared with this process's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : byteASecondReplies()) {
    SCOPED_TRACE(c.first);
    const ScriptedReply canned = c.second;
    ScriptedHttpServer peer(ScriptedHttpServer::Options(), [canned](const HttpRequestRecord&) { return canned; });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    // The child's exit code says how the read ended: 0 failed as stopped
    // after the first trickled byte came, 1 anything else.
    EXPECT_EXIT(
        {
          http::options options;
          options.timeout = std::chrono::hours(1);
          http::client client(1, options);
          client.request(url);
          std::thread stopper([] {
            // The first trickled byte is due after about a second, so at 1.5 seconds the client is
            // waiting in the middle of the reply and not for its start.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            halvio::abortExchanges();
          });
          bool failed = false;
          try {
            client.response.readBody();
          } catch (const http::http_error&) {
            failed = true;
          }
          stopper.join();
          std::_Exit(failed && !client.timedOut() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Tests that set only exchangeLimit run with this value beside it and rely on its being much
// longer.
TEST(HttpClientResponse, DefaultTimeLimitIsFifteenSeconds) {
  EXPECT_EQ(std::chrono::milliseconds(15000), http::options().timeout);
}

TEST(HttpClientConnect, ReportsResolveAndConnectFailures) {
  http::client refused(1, quick());
  try {
    refused.request("http://127.0.0.1:1/");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    // A find() result of 0 means that the message starts with the name of the step that failed,
    // which tells a refused connection from a name that does not resolve.
    EXPECT_EQ(0, std::string(e.what()).find("connect: ")) << e.what();
  }
  EXPECT_THROW(refused.request("http://127.0.0.1:1/"), std::runtime_error);
  http::client unknown(1, quick());
  try {
    // The .invalid domain is reserved and never resolves, whatever name server the machine uses.
    unknown.request("http://no-such-host.invalid/");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(0, std::string(e.what()).find("resolve: ")) << e.what();
  }
}

TEST(HttpClientConnect, SecondRequestOnOneObjectIsAConnectionProblem) {
  Canned peer(httpReply(200, "OK", ""));
  http::client client(1, quick());
  client.request(peer.url());
  try {
    // The first request succeeded and its reply was never read; the object still cannot be used
    // again, and a new request needs a new client.
    client.request(peer.url());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Connection problem", e.what());
  }
}

// --- TLS

struct TlsBed {
  // dir comes first because both authorities keep their files in it. Clients are given only ca,
  // which makes stranger a well-formed issuer that they do not know.
  TempDir dir{"halvio-cloud"};
  TestCa ca{dir.path()};
  TestCa stranger{dir.path(), "stranger"};
};

std::string tlsGet(const std::string& url, const std::string& caFile, int* status = nullptr) {
  http::options options = quick();
  options.caFile = caFile;
  http::client client(1, options);
  // A failed handshake leaves through an exception here or at the first read, in which case status
  // is not written.
  client.request(url);
  int code = client.response.readStatusCode();
  if (status) *status = code;
  return std::string(client.response.readBody().begin(), client.response.readBody().end());
}

TEST(HttpClientTls, TalksToAServerItTrusts) {
  TlsBed bed;
  // The URL names the server by its address, so the certificate has to carry that address as an IP
  // entry.
  TestCertificate cert = bed.ca.issue("ok", {"IP:127.0.0.1"});
  ScriptedHttpServer::Options options;
  options.certFile = cert.certFile;
  options.keyFile = cert.keyFile;
  ScriptedHttpServer server(options, [](const HttpRequestRecord& r) {
    ScriptedReply reply;
    reply.bytes = httpReply(200, "OK", "secure " + r.target);
    return reply;
  });
  int status = 0;
  EXPECT_EQ("secure /a", tlsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/a", bed.ca.caFile(), &status));
  EXPECT_EQ(200, status);
}

TEST(HttpClientTls, RefusesUntrustedAndWrongHostCertificates) {
  TlsBed bed;
  // Each certificate has one fault only: the first comes from the known CA but names other hosts,
  // the second names the right host but comes from the unknown one. A check that looks at just one
  // of the two lets the other pass.
  const std::pair<const char*, TestCertificate> cases[] = {
      {"wrong host", bed.ca.issue("wronghost", {"DNS:other.test", "IP:127.0.0.9"})},
      {"untrusted CA", bed.stranger.issue("untrusted", {"IP:127.0.0.1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ScriptedHttpServer::Options options;
    options.certFile = c.second.certFile;
    options.keyFile = c.second.keyFile;
    ScriptedHttpServer server(options, [](const HttpRequestRecord&) {
      ScriptedReply reply;
      reply.bytes = httpReply(200, "OK", "leak");
      return reply;
    });
    EXPECT_THROW(tlsGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", bed.ca.caFile()), http::http_error);
    // The certificate must be refused before the request is sent, not merely before the reply is
    // used.
    EXPECT_TRUE(server.requests().empty());
  }
}

// openssl s_server as an independent TLS peer.
class SServer {
 public:
  SServer(const TestCertificate& cert, int port) : port_(port) {
    std::string accept = "127.0.0.1:" + std::to_string(port);
    // -www makes the server answer a GET with a status page, which supplies the 200 the test looks
    // for. The pointers into accept and cert are needed only until the spawn returns, so a
    // temporary certificate will do as argument.
    const char* argv[] = {"openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.certFile.c_str(),
                          "-key", cert.keyFile.c_str(), "-www", nullptr};
    // posix_spawnp returns an error number and does not give -1, hence the comparison with 0. pid_
    // is then set to -1, which skips both the wait below and the kill in the destructor.
    if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // Waits until the port accepts connections, at most 100 tries with pauses of 50 ms, about 5
    // seconds. Plain HTTP is enough for the probe: request() returns once it has connected and
    // sent, and the answer is never read.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      http::client probe(1, quick());
      try {
        probe.request("http://127.0.0.1:" + std::to_string(port) + "/");
        return;
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the child so that it does not remain as a zombie, and returns only when the
      // process has ended and given up its port.
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_;
};

TEST(HttpClientTls, AgainstOpensslServer) {
  // The ports below are fixed numbers, so the test asks for a network of its own first. Each
  // server has its own port and is stopped at the end of its block.
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  TlsBed bed;
  {
    SServer trusted(bed.ca.issue("s-ok", {"IP:127.0.0.1"}), 8443);
    int status = 0;
    tlsGet(trusted.url(), bed.ca.caFile(), &status);
    EXPECT_EQ(200, status);
  }
  {
    SServer untrusted(bed.stranger.issue("s-untrusted", {"IP:127.0.0.1"}), 8444);
    EXPECT_THROW(tlsGet(untrusted.url(), bed.ca.caFile()), http::http_error);
  }
  {
    SServer wrongHost(bed.ca.issue("s-wrong", {"DNS:elsewhere.test"}), 8445);
    EXPECT_THROW(tlsGet(wrongHost.url(), bed.ca.caFile()), http::http_error);
  }
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// Damaged replies (bytes flipped, cut, sizes changed) end in a reply or an
// http_error, never in another failure, a crash or a hang.
TEST(HttpClientResponse, SurvivesDamagedReplies) {
  const std::string samples[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nmissing",
  };
  // The fixed seed gives the same damaged replies on each run, so a failure can be repeated. 120
  // rounds over three samples make 40 for each.
  std::mt19937 random(12345);
  for (int round = 0; round < 120; ++round) {
    std::string reply = samples[round % 3];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % reply.size();
      // The four edits are a byte replaced, the reply cut at this place, a number inserted, which
      // can enlarge a length or a chunk size, and a line end inserted, which can end the head
      // early.
      switch (random() % 4) {
        case 0: reply[at] = static_cast<char>(random() % 256); break;
        case 1: reply.resize(at); break;
        case 2: reply.insert(at, std::to_string(random() % 100000)); break;
        default: reply.insert(at, "\r\n"); break;
      }
      // Cutting at position 0 leaves nothing, and the next edit would then compute a remainder by
      // a size of zero.
      if (reply.empty()) reply = "x";
    }
    SCOPED_TRACE(reply);
    Canned peer(reply);
    http::client client(1, quick());
    client.request(peer.url());
    // Only http_error is accepted; another exception leaves the test body and fails it. A reply
    // that now promises more than it holds ends at the close or at the one-second limit.
    try {
      client.response.readBody();
    } catch (const http::http_error&) {
    }
  }
}

}  // namespace
}  // namespace halvio::test
