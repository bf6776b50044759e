// The streaming server at the edges of RFC 9112 and RFC 9110, with raw
// requests on a socket against a real smbd: target forms, Host, the lines
// that frame a body, versions, If-Range, the range unit, empty lines before
// the request, and the reply's own version and close.
#include <gtest/gtest.h>

#include "streaming_fixture.h"

using namespace streaming_test;

namespace {

std::string headOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 2); }

const char* const kWhole = "HTTP/1.1 200 OK";
const char* const kPartial = "HTTP/1.1 206 Partial Content";
const char* const kBad = "HTTP/1.1 400 Bad Request";
const char* const kVersion = "HTTP/1.1 505 HTTP Version Not Supported";
const char* const kNotImplemented = "HTTP/1.1 501 Not Implemented";

}  // namespace

class StreamingProtocolTest : public StreamingFixture {};

TEST_F(StreamingProtocolTest, RequestsAtTheEdgesOfTheRfcs) {
  const std::string content = patternBytes(1000, 21);
  putFile("edge.wav", content);
  const std::string path = pathOf(streamableUrl("edge.wav"));
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string get = "GET " + path + " HTTP/1.1\r\n";
  struct Row {
    const char* what;
    std::string request;
    const char* statusLine;
    std::size_t bodyLength;  // for 200 and 206: the bytes from the start of the file
  };
  const Row rows[] = {
      // A server must accept the absolute form of a target.
      {"absolute-form target", "GET http://127.0.0.1:8787" + path + " HTTP/1.1\r\n" + host + "\r\n", kWhole,
       1000},
      {"absolute-form, scheme in capitals",
       "GET HTTP://127.0.0.1:8787" + path + " HTTP/1.1\r\n" + host + "\r\n", kWhole, 1000},
      {"absolute-form with user information",
       "GET http://u@127.0.0.1:8787" + path + " HTTP/1.1\r\n" + host + "\r\n", kBad, 0},
      {"absolute-form, a bare percent sign in the authority",
       "GET http://exa%mple" + path + " HTTP/1.1\r\n" + host + "\r\n", kBad, 0},
      {"absolute-form, a blank in the authority", "GET http://ex ample" + path + " HTTP/1.1\r\n" + host + "\r\n",
       kBad, 0},
      {"absolute-form, an encoded byte in the authority",
       "GET http://ex%41mple" + path + " HTTP/1.1\r\n" + host + "\r\n", kWhole, 1000},
      // A query does not change the path.
      {"a query", "GET " + path + "?a=1 HTTP/1.1\r\n" + host + "\r\n", kWhole, 1000},
      {"absolute-form with a query", "GET http://127.0.0.1:8787" + path + "?a=1 HTTP/1.1\r\n" + host + "\r\n",
       kWhole, 1000},
      {"a range with a query", "GET " + path + "?t=5 HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\n\r\n",
       kPartial, 2},
      // No validator is ever sent, so no If-Range matches: the whole file.
      {"If-Range with an entity tag", get + host + "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n\r\n", kWhole,
       1000},
      {"If-Range with a date",
       get + host + "Range: bytes=0-1\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n", kWhole, 1000},
      // Host.
      {"HTTP/1.1 without Host", get + "\r\n", kBad, 0},
      {"two Host lines", get + host + host + "\r\n", kBad, 0},
      {"an invalid Host", get + "Host: a b\r\n\r\n", kBad, 0},
      {"HTTP/1.0 without Host", "GET " + path + " HTTP/1.0\r\n\r\n", kWhole, 1000},
      // The lines that frame a body.
      {"two Content-Length lines", get + host + "Content-Length: 5\r\nContent-Length: 0\r\n\r\n", kBad, 0},
      {"Content-Length abc", get + host + "Content-Length: abc\r\n\r\n", kBad, 0},
      {"Content-Length -1", get + host + "Content-Length: -1\r\n\r\n", kBad, 0},
      {"Content-Length 0, 5", get + host + "Content-Length: 0, 5\r\n\r\n", kBad, 0},
      {"Transfer-Encoding beside Content-Length",
       get + host + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", kBad, 0},
      {"Content-Length 0", get + host + "Content-Length: 0\r\n\r\n", kWhole, 1000},
      {"Content-Length beyond 64 bits", get + host + "Content-Length: 99999999999999999999999\r\n\r\n", kBad, 0},
      {"Transfer-Encoding gzip", get + host + "Transfer-Encoding: gzip\r\n\r\n", kNotImplemented, 0},
      {"Transfer-Encoding chunked with its last chunk", get + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       kWhole, 1000},
      {"Transfer-Encoding in HTTP/1.0", "GET " + path + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", kBad,
       0},
      // Versions of other protocols.
      {"HTTP/2.0", "GET " + path + " HTTP/2.0\r\n" + host + "\r\n", kVersion, 0},
      {"HTTP/3.7", "GET " + path + " HTTP/3.7\r\n" + host + "\r\n", kVersion, 0},
      // One digit each side of the dot.
      {"HTTP/01.1", "GET " + path + " HTTP/01.1\r\n" + host + "\r\n", kBad, 0},
      {"HTTP/1.10", "GET " + path + " HTTP/1.10\r\n" + host + "\r\n", kBad, 0},
      // The range unit in any case.
      {"BYTES=0-1", get + host + "Range: BYTES=0-1\r\n\r\n", kPartial, 2},
      {"Bytes=0-1", get + host + "Range: Bytes=0-1\r\n\r\n", kPartial, 2},
      // Empty lines before the request line are ignored.
      {"an empty line first", "\r\n" + get + host + "\r\n", kWhole, 1000},
      {"two empty lines first", "\r\n\r\n" + get + host + "\r\n", kWhole, 1000},
  };
  for (const Row& row : rows) {
    const std::string answer = rawExchange(row.request);
    EXPECT_EQ(statusLineOf(answer), row.statusLine) << row.what;
    // Every reply says that the server closes the connection after it.
    EXPECT_NE(headOf(answer).find("\r\nConnection: close\r\n"), std::string::npos)
        << row.what << ": " << answer;
    if (row.bodyLength > 0) {
      EXPECT_TRUE(bodyOf(answer) == content.substr(0, row.bodyLength)) << row.what;
    }
  }
}

// Three pipelined GETs: the first is answered and the reply says the server
// closes; the others are not answered, and the connection is closed cleanly
// after the whole reply (the player sends them again on a new connection).
TEST_F(StreamingProtocolTest, PipelinedRequestsGetOneReplyThatSaysClose) {
  const std::string content = patternBytes(300000, 22);
  putFile("pipe.wav", content);
  const std::string request =
      "GET " + pathOf(streamableUrl("pipe.wav")) + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
  const std::string answer = rawExchange(request + request + request);
  EXPECT_EQ(statusLineOf(answer), kWhole);
  EXPECT_NE(headOf(answer).find("\r\nConnection: close\r\n"), std::string::npos) << headOf(answer);
  EXPECT_TRUE(bodyOf(answer) == content) << bodyOf(answer).size();
  // curl with two range requests for one connection: it reads the close in
  // the 206 reply and connects again, without taking the connection for dead.
  const std::string url = streamableUrl("pipe.wav");
  const halvio::test::CommandResult result = halvio::test::runCommand(
      {"curl", "-sS", "-v", "-r", "0-1", "-o", "/dev/null", "-o", "/dev/null", url, url}, {},
      std::chrono::seconds(60));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("seems to be dead"), std::string::npos) << result.output;
}
