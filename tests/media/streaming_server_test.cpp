// The streaming server on 127.0.0.1:8787 against a real smbd, with curl and
// raw sockets as players.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <streambuf>

#include "media/streaming/serve_file.h"
#include "media/streaming/server.h"
#include "streaming_fixture.h"

using namespace streaming_test;
using std::chrono::milliseconds;

namespace {

const std::string kFound404 = "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";


// A reader whose player went away, or whose server stopped, ends within a
// second (bench/ measures how fast); the bound here only catches one that
// never ends, with room for a loaded 2-core machine.
constexpr long long kReaderEndMs = 10000;

class StreamingServerTest : public StreamingFixture {};

// An input stream on the read end of a pipe, as standard input would be.
class PipeInput : public std::streambuf {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    const ssize_t n = ::read(fd_, &byte_, 1);
    if (n <= 0) return traits_type::eof();
    setg(&byte_, &byte_, &byte_ + 1);
    return traits_type::to_int_type(byte_);
  }

 private:
  int fd_;
  char byte_ = 0;
};

// A listening socket on 127.0.0.1:port, as another program holding the port.
// With address reuse, as servers bind: connections of earlier tests to the
// port that are still in TIME_WAIT do not keep it from listening.
int listenOn(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(StreamingServerTest, FullGetIsByteIdenticalWithItsHeaders) {
  const std::string content = patternBytes(3 * 1024 * 1024 + 12345, 1);
  putFile("films/clip.mp4", content);
  const std::string url = streamableUrl("films/clip.mp4");

  const CurlReply reply = curl(url);
  ASSERT_EQ(reply.exitCode, 0) << reply.output;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(reply.header("content-type"), "video/mp4");
  EXPECT_EQ(reply.header("accept-ranges"), "bytes");
  EXPECT_EQ(reply.headers.count("content-range"), 0u);
  EXPECT_EQ(reply.header("connection"), "close");
  ASSERT_EQ(reply.body.size(), content.size());
  EXPECT_TRUE(reply.body == content);
  // The reader has ended; the file stays open for the next request until the
  // session is idle or the server stops.
  EXPECT_LT(waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, 2000),
            2000);
  ASSERT_TRUE(stopAndWait());
  EXPECT_TRUE(noOpenFiles()) << smbstatus("-L");
}

TEST_F(StreamingServerTest, RangesGiveTheRightStatusHeadersAndBytes) {
  // Over three SMB chunks (130048 bytes each), so ranges cross chunk edges.
  const uint64_t size = 300000;
  const std::string content = patternBytes(size, 2);
  putFile("r.bin", content);
  const std::string url = streamableUrl("r.bin");
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string contentRange;  // "" when absent
    uint64_t first;
    uint64_t length;
  };
  const std::string total = "/" + std::to_string(size);
  const Row rows[] = {
      {{}, 200, "", 0, size},
      {{"-r", "0-1"}, 206, "bytes 0-1" + total, 0, 2},
      {{"-r", "0-0"}, 206, "bytes 0-0" + total, 0, 1},
      {{"-r", "100-"}, 206, "bytes 100-299999" + total, 100, size - 100},
      {{"-r", "-500"}, 206, "bytes 299500-299999" + total, size - 500, 500},
      {{"-r", "-900000"}, 206, "bytes 0-299999" + total, 0, size},
      {{"-r", "0-999999"}, 206, "bytes 0-299999" + total, 0, size},
      {{"-r", "130000-140000"}, 206, "bytes 130000-140000" + total, 130000, 10001},
      {{"-r", "299999-299999"}, 206, "bytes 299999-299999" + total, 299999, 1},
      {{"-r", "0-99,200-299"}, 206, "bytes 0-99" + total, 0, 100},
      {{"-r", "300005-,0-1"}, 206, "bytes 0-1" + total, 0, 2},
      {{"-H", "range: bytes=10-19"}, 206, "bytes 10-19" + total, 10, 10},
      {{"-r", "300000-"}, 416, "bytes */300000", 0, 0},
      {{"-r", "300000-300010"}, 416, "bytes */300000", 0, 0},
      {{"-H", "Range: bytes=-0"}, 416, "bytes */300000", 0, 0},
      {{"-H", "Range: Bytes=10-19"}, 206, "bytes 10-19" + total, 10, 10},
      // A range that does not parse is ignored: the whole file.
      {{"-H", "Range: bytes=a-b"}, 200, "", 0, size},
      {{"-H", "Range: bytes=abc"}, 200, "", 0, size},
      {{"-H", "Range: bytes=1x-5"}, 200, "", 0, size},
      {{"-H", "Range: bytes="}, 200, "", 0, size},
      {{"-H", "Range: bytes=,"}, 200, "", 0, size},
      {{"-H", "Range: bytes= 1-2"}, 200, "", 0, size},
      {{"-H", "Range: bytes=1-2-3"}, 200, "", 0, size},
      {{"-H", "Range: bytes=0--1"}, 200, "", 0, size},
      {{"-r", "500-100"}, 200, "", 0, size},
      // Positions past 2^64 lie past the end of the file.
      {{"-H", "Range: bytes=99999999999999999999-"}, 416, "bytes */300000", 0, 0},
      {{"-H", "Range: bytes=100-99999999999999999999"}, 206, "bytes 100-299999" + total, 100, size - 100},
      {{"-H", "Range: bytes=-99999999999999999999"}, 206, "bytes 0-299999" + total, 0, size},
  };
  for (const Row& row : rows) {
    const std::string what = row.args.empty() ? "no range" : row.args.back();
    const CurlReply reply = curl(url, row.args);
    ASSERT_EQ(reply.exitCode, 0) << what << ": " << reply.output;
    EXPECT_EQ(reply.status, row.status) << what;
    EXPECT_EQ(reply.header("content-range"), row.contentRange) << what;
    if (row.status == 200 || row.status == 206) {
      EXPECT_EQ(reply.header("content-length"), std::to_string(row.length)) << what;
      EXPECT_EQ(reply.header("content-type"), "text/plain") << what;  // .bin is not in the table
      EXPECT_TRUE(reply.body == content.substr(row.first, row.length)) << what;
    } else {
      EXPECT_EQ(reply.header("content-type"), "text/html") << what;
      EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size())) << what;
    }
  }
}

TEST_F(StreamingServerTest, StatusLinesOnTheWire) {
  putFile("s.mp4", patternBytes(1000, 3));
  const std::string path = pathOf(streamableUrl("s.mp4"));
  const std::string partial =
      rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nRange: bytes=0-1\r\n\r\n");
  EXPECT_EQ(statusLineOf(partial), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(bodyOf(partial).size(), 2u);
  const std::string whole = rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
  EXPECT_EQ(statusLineOf(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.substr(0, whole.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\n\r\n");
  const std::string unsatisfiable =
      rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nRange: bytes=1000-\r\n\r\n");
  EXPECT_EQ(statusLineOf(unsatisfiable), "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_NE(unsatisfiable.find("\r\nContent-Range: bytes */1000\r\n"), std::string::npos) << unsatisfiable;
}

// Raw request heads as players may write them: header lines with or without
// blanks and tabs around the value and tabs inside it, and range lists whose
// first range lies past the end of the file.
TEST_F(StreamingServerTest, FieldLinesAndRangeListsInRawHeads) {
  const std::string content = patternBytes(1000, 15);
  putFile("w.mp4", content);
  const std::string path = pathOf(streamableUrl("w.mp4"));
  struct Row {
    const char* what;
    std::string lines;  // the header lines, each ended by CR LF
    const char* statusLine;
    const char* contentRange;  // "" when absent
    std::size_t first;
    std::size_t length;
  };
  const char* const partial = "HTTP/1.1 206 Partial Content";
  const char* const whole = "HTTP/1.1 200 OK";
  const char* const unsatisfiable = "HTTP/1.1 416 Requested Range Not Satisfiable";
  const Row rows[] = {
      {"no blank after the colon", "Range:bytes=0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"a tab after the colon", "Range:\tbytes=0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"two blanks after the colon", "Range:  bytes=0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"blanks and tabs after the value", "Range: bytes=0-1 \t \r\n", partial, "bytes 0-1/1000", 0, 2},
      {"a tab inside another value", "User-Agent: a\tb\r\nRange: bytes=0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"a tab inside a range list", "Range: bytes=0-1,\t5-6\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"a folded line", "User-Agent: a\r\n b\r\nRange: bytes=0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"first range past the end", "Range: bytes=1005-,0-1\r\n", partial, "bytes 0-1/1000", 0, 2},
      {"only the last range satisfiable", "Range: bytes=1000-, -0, 990-\r\n", partial, "bytes 990-999/1000", 990,
       10},
      {"no range satisfiable", "Range: bytes=1000-,2000-3000,-0\r\n", unsatisfiable, "bytes */1000", 0, 0},
      {"an invalid list is ignored", "Range: bytes=1005-,0-1,x\r\n", whole, "", 0, 1000},
  };
  for (const Row& row : rows) {
    const std::string answer =
        rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n" + row.lines + "\r\n");
    EXPECT_EQ(statusLineOf(answer), row.statusLine) << row.what;
    const std::string range = std::string(row.contentRange);
    if (range.empty()) {
      EXPECT_EQ(answer.find("\r\nContent-Range:"), std::string::npos) << row.what << ": " << answer;
    } else {
      EXPECT_NE(answer.find("\r\nContent-Range: " + range + "\r\n"), std::string::npos) << row.what << ": " << answer;
    }
    if (row.statusLine != unsatisfiable) {
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(row.length) + "\r\n"), std::string::npos)
          << row.what;
      EXPECT_TRUE(bodyOf(answer) == content.substr(row.first, row.length)) << row.what;
    }
  }
}

TEST_F(StreamingServerTest, HeadSendsTheHeadOnly) {
  putFile("h.mp4", patternBytes(500000, 4));
  const std::string path = pathOf(streamableUrl("h.mp4"));
  const std::string whole = rawExchange("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
  EXPECT_EQ(statusLineOf(whole), "HTTP/1.1 200 OK");
  EXPECT_NE(whole.find("\r\nContent-Length: 500000\r\n"), std::string::npos) << whole;
  EXPECT_EQ(bodyOf(whole), "");
  const std::string partial =
      rawExchange("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nRange: bytes=-10\r\n\r\n");
  EXPECT_EQ(statusLineOf(partial), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(partial.find("\r\nContent-Range: bytes 499990-499999/500000\r\n"), std::string::npos) << partial;
  EXPECT_EQ(bodyOf(partial), "");
  // Error replies to HEAD carry no content either.
  const std::string missing = rawExchange("HEAD " + path + "x HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
  EXPECT_EQ(
      missing,
      "HTTP/1.1 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
  // curl's own HEAD agrees.
  const CurlReply reply = curl("http://127.0.0.1:8787" + path, {"-I"});
  EXPECT_EQ(reply.exitCode, 0) << reply.output;
  EXPECT_EQ(reply.header("content-length"), "500000");
}

// Only GET and HEAD are served; any other method gets 405 with the methods
// that are allowed, whatever the rest of the request says.
TEST_F(StreamingServerTest, MethodsOtherThanGetAndHeadGet405) {
  putFile("m.mp4", patternBytes(1000, 13));
  const std::string path = pathOf(streamableUrl("m.mp4"));
  const std::string rows[] = {
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nContent-Length: 5\r\n\r\nhello",
      "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
      "DELETE " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
      "OPTIONS " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
      "PATCH " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nRange: bytes=0-1\r\n\r\n",
      "get " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",  // methods are case-sensitive
  };
  const std::string expected =
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 103\r\nContent-Type: text/html\r\nConnection: "
      "close\r\n"
      "Allow: GET, HEAD\r\n\r\n"
      "<html><head><title>Method Not Allowed</title></head><body><h1>405 Method Not "
      "Allowed</h1></body></html>";
  for (const std::string& request : rows) {
    EXPECT_EQ(rawExchange(request), expected) << request.substr(0, request.find(' '));
  }
  EXPECT_EQ(StreamingServer::instance().readersRunning(), 0u);
  EXPECT_EQ(statusLineOf(rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

// Bytes after the request head (a pipelined request, a stray CR LF) are
// never answered, but the reply is not cut short either: the server shuts
// its side down after the last byte and reads what the player sent before it
// closes, so the system has no unread input to reset the connection for.
TEST_F(StreamingServerTest, BytesAfterTheHeadDoNotCutTheReplyShort) {
  const std::string content = patternBytes(200000, 14);
  putFile("pipe.mp4", content);
  const std::string path = pathOf(streamableUrl("pipe.mp4"));
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
  struct Row {
    const char* what;
    std::string after;
  };
  const Row rows[] = {
      {"trailing CR LF", "\r\n"},
      {"pipelined request", head},
      {"half a request", "GET /x"},
      {"a few KiB", std::string(20000, 'x')},
  };
  for (const Row& row : rows) {
    // A small receive window: most of the reply still waits on the server's
    // side when its last write completes.
    const int fd = connectToServer(8 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head + row.after)) << row.what;
    ASSERT_LT(waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, kReaderEndMs),
              kReaderEndMs);
    const std::string answer = receiveAll(fd);
    ::close(fd);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << row.what;
    const std::string body = bodyOf(answer);
    EXPECT_EQ(body.size(), content.size()) << row.what;
    EXPECT_TRUE(body == content) << row.what;
  }
}

TEST_F(StreamingServerTest, EmptyFile) {
  putFile("empty.mp4", "");
  const std::string url = streamableUrl("empty.mp4");
  const CurlReply whole = curl(url);
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(whole.body, "");
  const CurlReply ranged = curl(url, {"-r", "0-"});
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header("content-range"), "bytes */0");
  // The last bytes of an empty file are all of it: the Range is ignored.
  const CurlReply suffix = curl(url, {"-r", "-5"});
  ASSERT_EQ(suffix.exitCode, 0) << suffix.output;
  EXPECT_EQ(suffix.status, 200);
  EXPECT_EQ(suffix.header("content-length"), "0");
  EXPECT_EQ(suffix.header("content-range"), "");
}

TEST_F(StreamingServerTest, NotFoundWithoutTokenOrForUnknownPaths) {
  putFile("a/movie.mp4", patternBytes(1000, 5));
  boost::filesystem::create_directories(sharePath("folder.mp4"));
  putFile("gone.mp4", "x");
  const std::string path = pathOf(streamableUrl("a/movie.mp4"));
  const std::string gone = pathOf(streamableUrl("gone.mp4"));
  const std::string folder = pathOf(streamableUrl("folder.mp4"));
  const std::string notSmb = pathOf(StreamingServer::instance().streamableUrl("http://127.0.0.1/x/page.mp4"));
  ASSERT_EQ(::unlink(sharePath("gone.mp4").c_str()), 0);

  const std::size_t tokenEnd = path.find('/', 1);
  ASSERT_EQ(tokenEnd, 33u) << path;  // "/" and 32 hex digits: 128 bits
  const std::string withoutToken = path.substr(tokenEnd);
  std::string wrongToken = path;
  wrongToken[1] = wrongToken[1] == '0' ? '1' : '0';
  const std::string unregistered = path.substr(0, path.rfind('/') + 1) + "other.mp4";
  for (const std::string& p : {withoutToken, wrongToken, unregistered, std::string("/movie.mp4"), gone, folder,
                               notSmb}) {
    const std::string answer = rawExchange("GET " + p + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
    EXPECT_EQ(answer,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\nConnection: "
              "close\r\n\r\n" +
                  kFound404)
        << p;
  }
  EXPECT_EQ(statusLineOf(rawExchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST_F(StreamingServerTest, BadRequestsGet400) {
  putFile("b.mp4", "bytes");
  const std::string path = pathOf(streamableUrl("b.mp4"));
  const std::string prefix = path.substr(0, path.rfind('/') + 1);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"blank between a header's name and its colon",
       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nRange : bytes=0-1\r\n\r\n"},
      {"NUL inside a header's value", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nUser-Agent: a" +
                                          std::string(1, '\0') + "b\r\n\r\n"},
      {"CR inside a header's value",
       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nUser-Agent: a\rb\r\n\r\n"},
      {"request line ended by LF", "GET " + path + " HTTP/1.1\n\n"},
      {"dot-dot segment", "GET " + prefix + "../b.mp4 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
      {"encoded dot-dot segment", "GET " + prefix + "%2E%2E/b.mp4 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
      {"relative path", "GET b.mp4 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
      {"percent at the end", "GET " + path + "% HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
      {"percent and one digit at the end", "GET " + path + "%4 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"},
      {"head over 16 KiB",
       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nX: " + std::string(16384, 'a') + "\r\n\r\n"},
  };
  for (const auto& row : rows) {
    const std::string answer = rawExchange(row.second);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 400 Bad Request") << row.first;
    EXPECT_EQ(bodyOf(answer), "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>")
        << row.first;
  }
  // A head just under the cap is served.
  const std::string padded = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nX: ";
  const std::string big = padded + std::string(16384 - padded.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(big.size(), 16384u);
  EXPECT_EQ(statusLineOf(rawExchange(big)), "HTTP/1.1 200 OK");
}

TEST_F(StreamingServerTest, NamesKeepTheirFolderAndTheirSpecialCharacters) {
  const std::string one = patternBytes(40000, 6);
  const std::string two = patternBytes(50000, 7);
  putFile("one/movie.mp4", one);
  putFile("two/movie.mp4", two);
  putFile("my film+cut..MP4", one);
  const std::string url1 = streamableUrl("one/movie.mp4");
  const std::string url2 = streamableUrl("two/movie.mp4");
  const std::string url3 = streamableUrl("my film+cut..MP4");
  EXPECT_NE(url1, url2);
  EXPECT_EQ(url1, streamableUrl("one/movie.mp4"));  // the same file keeps its address
  EXPECT_EQ(url3.substr(url3.rfind('/')), "/my%20film%2Bcut..MP4");
  EXPECT_TRUE(curl(url1).body == one);
  EXPECT_TRUE(curl(url2).body == two);
  const CurlReply special = curl(url3);
  EXPECT_EQ(special.status, 200);
  EXPECT_EQ(special.header("content-type"), "video/mp4");
  EXPECT_TRUE(special.body == one);
  // The same path with the space written as '+' still reaches it.
  EXPECT_EQ(curl(url3.substr(0, url3.rfind('/')) + "/my+film%2Bcut..MP4").status, 200);
  // The registered name sent with a raw '+' means a space: not found.
  EXPECT_EQ(curl(url3.substr(0, url3.rfind('/')) + "/my%20film+cut..MP4").status, 404);
}

TEST_F(StreamingServerTest, EightPlayersAtOnceOnDifferentFiles) {
  constexpr int kPlayers = 8;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<halvio::test::ChildProcess>> players;
  for (int i = 0; i < kPlayers; ++i) {
    contents.push_back(patternBytes(3 * 1024 * 1024 + i * 1000, 100 + i));
    putFile("p/" + std::to_string(i) + ".mp4", contents.back());
  }
  for (int i = 0; i < kPlayers; ++i) {
    const std::string url = streamableUrl("p/" + std::to_string(i) + ".mp4");
    players.push_back(std::make_unique<halvio::test::ChildProcess>(
        std::vector<std::string>{"curl", "-sS", "-o", workPath("out" + std::to_string(i)), url},
        workPath("log" + std::to_string(i))));
  }
  for (int i = 0; i < kPlayers; ++i) {
    ASSERT_TRUE(players[i]->waitFor(std::chrono::seconds(60))) << i;
    EXPECT_EQ(players[i]->status(), 0) << i << ": " << halvio::test::readFile(workPath("log" + std::to_string(i)));
    EXPECT_TRUE(halvio::test::readFile(workPath("out" + std::to_string(i))) == contents[i]) << i;
  }
}

// A player that goes away mid-body: the reader ends within a second, and the
// file is closed on the device once the server stops. Two players: curl killed while it reads, and
// one that stopped reading long enough for the reader to wait on a full queue
// before it closes.
TEST_F(StreamingServerTest, PlayerGoneMidBodyEndsTheReader) {
  putFile("long.mp4", patternBytes(longerThanTheSocketsHold(), 8));
  const std::string url = streamableUrl("long.mp4");
  const auto readerEnds = [](const char* what) {
    const long long took =
        waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, kReaderEndMs);
    EXPECT_LT(took, kReaderEndMs) << what;
  };
  {
    const std::string out = workPath("partial");
    halvio::test::ChildProcess player({"curl", "-sS", "--limit-rate", "2M", "-o", out, url}, workPath("log"));
    ASSERT_LT(waitUntil([&] { return fileSize(out) > 256 * 1024; }, 10000), 10000);
    EXPECT_FALSE(noOpenFiles());  // the reader holds the file open while it streams
    EXPECT_EQ(StreamingServer::instance().readersRunning(), 1u);
    player.kill();
    readerEnds("curl killed");
  }
  {
    const uint64_t before = smbdBytesRead();
    auto player =
        std::make_unique<SlowPlayer>("GET " + pathOf(url) + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
    ASSERT_TRUE(player->readUntil(256 * 1024));
    std::this_thread::sleep_for(milliseconds(1500));
    // The reader waits on its full queue instead of reading the rest of the
    // file into memory: it is ahead of the player by no more than the queue
    // (6 chunks) and the sockets' buffers (4 MiB at most for the sender here).
    EXPECT_LT(smbdBytesRead() - before, 10u * 1024 * 1024);
    EXPECT_EQ(StreamingServer::instance().readersRunning(), 1u);
    player.reset();
    readerEnds("stalled player closed");
  }
  // The shared session closes the file when the server stops.
  ASSERT_TRUE(stopAndWait());
  EXPECT_TRUE(noOpenFiles()) << smbstatus("-L");
}

// stop() while a player streams: the reply ends, the reader ends and closes
// its file, and port 8787 refuses connections until the next registration.
TEST_F(StreamingServerTest, StopEndsStreamsAndANewRegistrationServesAgain) {
  const std::string first = patternBytes(longerThanTheSocketsHold(), 9);
  putFile("first.mp4", first);
  putFile("second.mp4", patternBytes(70000, 10));
  const std::string url1 = streamableUrl("first.mp4");
  const std::string out = workPath("partial");
  halvio::test::ChildProcess player({"curl", "-sS", "--limit-rate", "2M", "-o", out, url1}, workPath("log"));
  ASSERT_LT(waitUntil([&] { return fileSize(out) > 256 * 1024; }, 10000), 10000);
  ASSERT_EQ(StreamingServer::instance().readersRunning(), 1u);

  StreamingServer::instance().stop();
  EXPECT_LT(waitUntil(stoppedAndClosed, kReaderEndMs), kReaderEndMs);
  EXPECT_TRUE(noOpenFiles()) << smbstatus("-L");
  ASSERT_TRUE(player.waitFor(std::chrono::seconds(20)));
  // Cut off: the stopping server resets the connection (56), or curl saw a
  // short body first (18).
  const int playerExit = player.status() >> 8;
  EXPECT_TRUE(playerExit == 56 || playerExit == 18) << playerExit << ": " << halvio::test::readFile(workPath("log"));
  EXPECT_LT(fileSize(out), first.size());
  EXPECT_EQ(curl(url1).exitCode, 7);  // connection refused

  const std::string url2 = streamableUrl("second.mp4");
  EXPECT_EQ(curl(url2).status, 200);
  const CurlReply again = curl(url1, {"-r", "-1000"});
  EXPECT_EQ(again.status, 206);
  EXPECT_TRUE(again.body == first.substr(first.size() - 1000));
}

TEST_F(StreamingServerTest, StopAndStartAtOnceServes) {
  putFile("quick.mp4", "quick");
  const std::string url = streamableUrl("quick.mp4");
  for (int i = 0; i < 5; ++i) {
    StreamingServer::instance().stop();
    StreamingServer::instance().start();
    EXPECT_EQ(curl(url).body, "quick") << i;
  }
}

// The port of a local address ("http://127.0.0.1:PORT/...").
int portOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0) return -1;
  return std::atoi(url.c_str() + prefix.size());
}

// Another program holds port 8787 (a second user's player, another
// halvio-core): the server listens on another free port of 127.0.0.1, its
// addresses carry that port, and a restart while 8787 is still held takes
// the same port again, so the addresses handed out work again. Once 8787 is
// free the next start listens there.
TEST_F(StreamingServerTest, APortInUseIsLeftForAFreeOneThatTheAddressesCarry) {
  putFile("p.mp4", "port");
  const int other = listenOn(8787);
  ASSERT_GE(other, 0);
  const std::string url = streamableUrl("p.mp4");
  const int port = portOf(url);
  EXPECT_GT(port, 0) << url;
  EXPECT_NE(port, 8787) << url;
  EXPECT_EQ(StreamingServer::instance().port(), port);
  EXPECT_EQ(curl(url).body, "port");

  ASSERT_TRUE(stopAndWait());
  EXPECT_EQ(curl(url).exitCode, 7);  // stopped: refused
  EXPECT_EQ(streamableUrl("p.mp4"), url);
  EXPECT_EQ(curl(url).body, "port");

  ::close(other);
  ASSERT_TRUE(stopAndWait());
  const std::string home = streamableUrl("p.mp4");
  EXPECT_EQ(portOf(home), 8787) << home;
  EXPECT_EQ(curl(home).body, "port");
}

// A server that may not take another port (or finds none) fails its start
// with the system's cause and what it tried, registers nothing, and the
// next registration tries again.
TEST_F(StreamingServerTest, NoPortToListenOnIsNamedAndTheNextRegistrationTriesAgain) {
  putFile("p.mp4", "port");
  const int other = listenOn(8787);
  ASSERT_GE(other, 0);
  StreamingServer::instance().setOtherPortWhenTaken(false);
  const std::size_t registered = StreamingServer::instance().registered();
  try {
    streamableUrl("p.mp4");
    ADD_FAILURE() << "registered while the port is taken";
  } catch (const StreamingServer::ListenFailure& e) {
    EXPECT_EQ(e.code(), boost::system::errc::address_in_use) << e.what();
    EXPECT_EQ(e.taken(), std::vector<unsigned short>{8787});
    EXPECT_EQ(StreamingServer::failureText(e),
              "bind: Address already in use (the streaming server cannot listen on 127.0.0.1: port 8787 in use by "
              "another program)");
  }
  EXPECT_EQ(StreamingServer::instance().registered(), registered);
  StreamingServer::instance().setOtherPortWhenTaken(true);
  ::close(other);
  EXPECT_EQ(curl(streamableUrl("p.mp4")).body, "port");
}

// The server itself: each port of the list is tried in turn while the one
// before is in use; the last one's failure is thrown with every port found
// in use, and a failure that is not a port in use is thrown at once.
TEST(StreamingServerPorts, EachPortInUseGivesWayToTheNextUntilTheLast) {
  const int first = listenOn(0), second = listenOn(0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const auto portOfSocket = [](int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return static_cast<unsigned short>(ntohs(address.sin_port));
  };
  const unsigned short a = portOfSocket(first), b = portOfSocket(second);
  const auto lookup = [](const std::string&) { return http::server::stream_file_ptr(); };
  http::server::server server("127.0.0.1", "0", "token", lookup);
  std::vector<unsigned short> taken;
  try {
    server.run({a, b}, &taken);
    ADD_FAILURE() << "listened on a port in use";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::address_in_use) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
  }
  EXPECT_EQ(taken, (std::vector<unsigned short>{a, b}));
  EXPECT_FALSE(server.running());
  server.run({a, b, 0}, &taken);
  EXPECT_EQ(taken, (std::vector<unsigned short>{a, b}));
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.port(), 0);
  EXPECT_NE(server.port(), a);
  EXPECT_NE(server.port(), b);
  server.stop();
  ::close(first);
  ::close(second);
}

// What a command line runs: one line with the address, served until the
// input ends, then the server stops.
TEST_F(StreamingServerTest, ServeUntilInputEnds) {
  putFile("cli/film.mp4", "film bytes");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeInput input(fds[0]);
  std::istream in(&input);
  std::ostringstream out;
  std::thread serving([&] { http::server::serveUntilInputEnds(smbUrl("cli/film.mp4"), in, out); });
  // The same smb URL keeps its address, so the test can know it too.
  const std::string url = streamableUrl("cli/film.mp4");
  EXPECT_EQ(curl(url).body, "film bytes");
  ::write(fds[1], "x\n", 2);  // input that is not the end changes nothing
  EXPECT_EQ(curl(url).body, "film bytes");
  ::close(fds[1]);
  serving.join();
  ::close(fds[0]);
  EXPECT_EQ(out.str(), url + "\n");
  EXPECT_EQ(curl(url).exitCode, 7);  // stopped: connection refused
}

// A program started while the server runs inherits none of its sockets:
// once stopped, the port refuses players (rather than keeping them waiting in
// the child's copy of the listening socket) and the next start can bind it.
TEST_F(StreamingServerTest, AChildProcessKeepsNoSocketOfTheServer) {
  putFile("child.mp4", "child bytes");
  const std::string url = streamableUrl("child.mp4");
  EXPECT_EQ(curl(url).body, "child bytes");
  halvio::test::ChildProcess child({"sleep", "60"}, workPath("child.log"));
  ASSERT_TRUE(http::server::stopServing());
  EXPECT_EQ(curl(url, {}, std::chrono::seconds(10)).exitCode, 7);  // refused, not left waiting
  EXPECT_EQ(curl(streamableUrl("child.mp4")).body, "child bytes");
}

// The device goes away mid-stream: the reply ends short (curl error 18), a
// request while it is away gets 500, and once it is back the next request works.
TEST_F(StreamingServerTest, SmbdStoppedMidStreamEndsTheReplyAndRecovers) {
  const std::string content = patternBytes(24 * 1024 * 1024, 11);
  putFile("dev.mp4", content);
  const std::string url = streamableUrl("dev.mp4");
  const std::string out = workPath("partial");
  halvio::test::ChildProcess player({"curl", "-sS", "--limit-rate", "8M", "-o", out, url}, workPath("log"));
  ASSERT_LT(waitUntil([&] { return fileSize(out) > 1024 * 1024; }, 10000), 10000);
  smbd_->kill();
  ASSERT_TRUE(player.waitFor(std::chrono::seconds(15)));
  EXPECT_EQ(player.status() >> 8, 18) << halvio::test::readFile(workPath("log"));
  const std::string partial = halvio::test::readFile(out);
  EXPECT_LT(partial.size(), content.size());
  EXPECT_TRUE(partial == content.substr(0, partial.size()));
  EXPECT_LT(waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, kReaderEndMs),
            kReaderEndMs);

  EXPECT_EQ(curl(url).status, 500);

  smbd_->start();
  const CurlReply reply = curl(url, {"-r", "1000000-1999999"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_TRUE(reply.body == content.substr(1000000, 1000000));
}

// A file cut short while it is streamed: every byte up to its new end is
// sent, then the reply ends.
TEST_F(StreamingServerTest, FileThatShrinksWhileReadEndsTheReplyCleanly) {
  const std::string content = patternBytes(24 * 1024 * 1024, 12);
  putFile("shrink.mp4", content);
  SlowPlayer player("GET " + pathOf(streamableUrl("shrink.mp4")) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
  ASSERT_TRUE(player.readUntil(512 * 1024));
  // The reader is at most its queue and the server's send buffer (4 MiB at
  // most here) ahead of the player: it has not reached the new end yet.
  const uint64_t newSize = 16 * 1024 * 1024;
  ASSERT_EQ(::truncate(sharePath("shrink.mp4").c_str(), static_cast<off_t>(newSize)), 0);
  player.readToEnd();
  EXPECT_TRUE(player.closed());
  const std::string received = player.body();
  EXPECT_EQ(received.size(), newSize);
  EXPECT_TRUE(received == content.substr(0, newSize));
  EXPECT_LT(waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, kReaderEndMs),
            kReaderEndMs);
  EXPECT_TRUE(noOpenFiles()) << smbstatus("-L");
}

}  // namespace
