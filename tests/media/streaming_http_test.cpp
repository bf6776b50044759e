// The streaming server's HTTP pieces: request parser, replies, MIME types.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "media/streaming/mime_types.h"
#include "media/streaming/reply.h"
#include "media/streaming/request_parser.h"
#include "media/streaming/request_rules.h"

using http::server::reply;
using http::server::request;
using http::server::request_parser;

namespace {

// Feeds fixed strings to the HTTP code in memory, with no socket or share, and compares the
// results exactly. Request text goes through parse() into a request, whose fields a test reads
// directly or hands to head_status(); replies go the other way, through flatten(), into the bytes
// a client would receive. The larger groups of cases are tables whose label is printed when a row
// fails. Nothing is shared between tests, and parse() makes a new parser for each call, so rows
// can be added or reordered freely.
struct Parsed {
  // Has no initial value; parse() sets it before it returns, so a Parsed made elsewhere must set
  // it before it is read.
  request_parser::result_type result;
  request req;
  // Bytes from the start of the text up to where the parser stopped. What lies beyond is not part
  // of the head.
  std::size_t consumed = 0;
};

// Hands over the whole text in one call. The caller must check for `complete` before it trusts the
// fields of req, since `more` and `bad` come back the same way.
Parsed parse(const std::string& text) {
  Parsed p;
  request_parser parser;
  auto [result, end] = parser.parse(p.req, text.begin(), text.end());
  p.result = result;
  // Kept as an offset, not as the iterator: callers pass temporaries such as head + "BODY", which
  // are gone once the calling statement ends.
  p.consumed = static_cast<std::size_t>(end - text.begin());
  return p;
}

std::string flatten(const reply& r) {
  std::string out;
  // An asio const_buffer is a view that owns no memory, so the reply must stay alive while its
  // pieces are copied. Each piece is appended by its size, not up to a NUL.
  for (const boost::asio::const_buffer& b : r.toBuffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

}  // namespace

TEST(StreamingRequestParser, ReadsRequestLineAndHeadersInOrder) {
  // The method and one header name are in lower case, and the target has an escape and a query, to
  // show that the parser hands these over as sent: no change of case, no decoding of %20, no cut
  // at the '?'.
  const std::string head = "get /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nrange: bytes=0-1\r\n\r\n";
  const Parsed p = parse(head + "BODY");
  ASSERT_EQ(p.result, request_parser::complete);
  EXPECT_EQ(p.req.method, "get");
  EXPECT_EQ(p.req.uri, "/a%20b?x=1");
  EXPECT_EQ(p.req.http_version_major, 1);
  EXPECT_EQ(p.req.http_version_minor, 1);
  // An ASSERT, because the lines below index headers[0] and headers[1], which would run past the
  // end of a shorter list.
  ASSERT_EQ(p.req.headers.size(), 2u);
  EXPECT_EQ(p.req.headers[0].name, "Host");
  EXPECT_EQ(p.req.headers[0].value, "127.0.0.1");
  // The name keeps the sender's case, so code that looks a header up has to compare without regard
  // to case.
  EXPECT_EQ(p.req.headers[1].name, "range");
  EXPECT_EQ(p.req.headers[1].value, "bytes=0-1");
  EXPECT_EQ(p.consumed, head.size());  // the bytes after the head are left alone
}

TEST(StreamingRequestParser, CompletesAcrossPiecesFedOneByteAtATime) {
  const std::string text = "GET /a HTTP/1.0\r\nX: y\r\n\r\n";
  // The request and the parser live outside the loop: what was read from earlier bytes must
  // survive between calls, as it must when a head arrives in several network reads.
  request req;
  request_parser parser;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto result = parser.parse(req, text.begin() + i, text.begin() + i + 1).first;
    // The text has 25 bytes, so indexes 0 to 23 must give `more` and index 24, the last LF,
    // `complete`. The CR LF after "X: y" ends that line but not the head. The index is printed to
    // show which byte went wrong.
    EXPECT_EQ(result, i + 1 == text.size() ? request_parser::complete : request_parser::more) << i;
  }
  EXPECT_EQ(req.uri, "/a");
  EXPECT_EQ(req.http_version_minor, 0);
}

// Field lines as RFC 9112 writes them: blanks and tabs around a value are
// not part of it, tabs may stand inside it; a folded line continues the value
// with one blank in place of the fold.
TEST(StreamingRequestParser, FieldValuesWithoutTheirSurroundingWhiteSpace) {
  struct Row {
    const char* what;
    // May hold two physical lines, as the folded rows do. It is a std::string so that the request
    // line can be joined to it with +.
    std::string line;  // one header line, CR LF included
    const char* value;
  };
  // In the folded row, "ab " loses its trailing blank, the continuation loses " \t ", and one
  // blank joins them to "ab cd". That blank appears only between two non-empty parts: an empty
  // continuation leaves "ab", not "ab ", and an empty first line gives "cd", not " cd".
  const Row rows[] = {
      {"one blank", "Range: bytes=0-1\r\n", "bytes=0-1"},
      {"no blank", "Range:bytes=0-1\r\n", "bytes=0-1"},
      {"a tab", "Range:\tbytes=0-1\r\n", "bytes=0-1"},
      {"two blanks", "Range:  bytes=0-1\r\n", "bytes=0-1"},
      {"blanks and tabs on both sides", "Range: \t bytes=0-1 \t \r\n", "bytes=0-1"},
      {"a tab inside", "User-Agent: a\tb\r\n", "a\tb"},
      {"blanks inside", "User-Agent:  a  b  \r\n", "a  b"},
      {"empty", "X:\r\n", ""},
      {"white space only", "X: \t \r\n", ""},
      {"folded", "X: ab \r\n \t cd\r\n", "ab cd"},
      {"folded, empty continuation", "X: ab\r\n \t \r\n", "ab"},
      {"folded after an empty value", "X:\r\n\tcd\r\n", "cd"},
  };
  for (const Row& row : rows) {
    const Parsed p = parse("GET / HTTP/1.1\r\n" + row.line + "\r\n");
    ASSERT_EQ(p.result, request_parser::complete) << row.what;
    // Exactly one header: a continuation line has to extend the header before it and not start a
    // second one. It also guards the index below.
    ASSERT_EQ(p.req.headers.size(), 1u) << row.what;
    EXPECT_EQ(p.req.headers[0].value, row.value) << row.what;
  }
}

TEST(StreamingRequestParser, HighBytesAllowedInUriAndValue) {
  // Where char is signed, the byte 0xC3 reads as -61, so a control-byte test written as c < 32
  // would wrongly refuse it. These bytes must come through unchanged.
  const Parsed p = parse("GET /\xc3\xa9 HTTP/1.1\r\nX: \xff\x80\r\n\r\n");
  ASSERT_EQ(p.result, request_parser::complete);
  EXPECT_EQ(p.req.uri, "/\xc3\xa9");
  EXPECT_EQ(p.req.headers[0].value, "\xff\x80");
}

TEST(StreamingRequestParser, TableOfRequests) {
  struct Row {
    const char* what;
    // Rows with a NUL inside pass the length explicitly, since a plain literal would be cut at the
    // NUL. For "NUL inside a value" it is 17 for the request line, 6 for the value line's text and
    // 4 for the two line ends: 27. Change the number together with the text.
    std::string text;
    request_parser::result_type expected;
  };
  // `more` is for text that is a good beginning, including no text at all; `bad` is for text that
  // no further bytes can mend. A missing blank after the colon is accepted, but one before it is
  // refused, and a lone LF never ends a line.
  const Row rows[] = {
      {"no headers", "GET /a HTTP/1.1\r\n\r\n", request_parser::complete},
      {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", request_parser::more},
      {"empty input", "", request_parser::more},
      {"request line ended by LF only", "GET /a HTTP/1.1\n\r\n", request_parser::bad},
      {"header without space after colon", "GET /a HTTP/1.1\r\nRange:bytes=0-1\r\n\r\n",
       request_parser::complete},
      {"tab in header value", "GET /a HTTP/1.1\r\nX: a\tb\r\n\r\n", request_parser::complete},
      {"blank before the colon", "GET /a HTTP/1.1\r\nRange : bytes=0-1\r\n\r\n", request_parser::bad},
      {"tab before the colon", "GET /a HTTP/1.1\r\nRange\t: bytes=0-1\r\n\r\n", request_parser::bad},
      {"blank inside a name", "GET /a HTTP/1.1\r\nUser Agent: x\r\n\r\n", request_parser::bad},
      {"CR inside a value", "GET /a HTTP/1.1\r\nX: a\rb\r\n\r\n", request_parser::bad},
      {"LF inside a value", "GET /a HTTP/1.1\r\nX: a\nb: c\r\n\r\n", request_parser::bad},
      {"NUL inside a value", std::string("GET /a HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), request_parser::bad},
      {"DEL inside a value", "GET /a HTTP/1.1\r\nX: a\x7f\r\n\r\n", request_parser::bad},
      {"other control byte in a value", "GET /a HTTP/1.1\r\nX: a\x01\r\n\r\n", request_parser::bad},
      {"control byte after the colon", "GET /a HTTP/1.1\r\nX:\x0b a\r\n\r\n", request_parser::bad},
      {"continuation before any header", "GET /a HTTP/1.1\r\n x\r\n\r\n", request_parser::bad},
      {"control byte in uri", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), request_parser::bad},
      {"separator in method", "GE(T /a HTTP/1.1\r\n\r\n", request_parser::bad},
      {"space first", " GET /a HTTP/1.1\r\n\r\n", request_parser::bad},
      // Empty lines before the request line are skipped; a lone CR or LF is not one.
      {"an empty line first", "\r\nGET /a HTTP/1.1\r\n\r\n", request_parser::complete},
      {"three empty lines first", "\r\n\r\n\r\nGET /a HTTP/1.1\r\n\r\n", request_parser::complete},
      {"only empty lines", "\r\n\r\n", request_parser::more},
      {"a bare LF first", "\nGET /a HTTP/1.1\r\n\r\n", request_parser::bad},
      {"a bare CR first", "\rGET /a HTTP/1.1\r\n\r\n", request_parser::bad},
      {"lower-case http", "GET /a http/1.1\r\n\r\n", request_parser::bad},
      {"version without minor", "GET /a HTTP/1\r\n\r\n", request_parser::bad},
      {"version letters", "GET /a HTTP/x.1\r\n\r\n", request_parser::bad},
      {"separator in header name", "GET /a HTTP/1.1\r\nA/B: c\r\n\r\n", request_parser::bad},
      {"header line ended by LF only", "GET /a HTTP/1.1\r\nX: y\n\r\n", request_parser::bad},
      {"end ended by LF only", "GET /a HTTP/1.1\r\n\r\r", request_parser::bad},
      {"NUL in method", std::string("G\0T /a HTTP/1.1\r\n\r\n", 19), request_parser::bad},
      // RFC 9112: one digit each side of the version's dot.
      {"multi-digit versions", "GET /a HTTP/10.20\r\n\r\n", request_parser::bad},
      {"a leading zero in the major version", "GET /a HTTP/01.1\r\n\r\n", request_parser::bad},
      {"a second digit in the minor version", "GET /a HTTP/1.01\r\n\r\n", request_parser::bad},
      {"a blank inside the target", "GET http://ex ample/a HTTP/1.1\r\n\r\n", request_parser::bad},
      // A version number too large for an int is refused, not wrapped.
      {"version overflow", "GET /a HTTP/99999999999.1\r\n\r\n", request_parser::bad},
      {"minor version overflow", "GET /a HTTP/1.99999999999\r\n\r\n", request_parser::bad},
  };
  // EXPECT rather than ASSERT, so one run reports each failing row. No request field is read here,
  // so rows that end in `bad` need no guard.
  for (const Row& row : rows) EXPECT_EQ(parse(row.text).result, row.expected) << row.what;
}

// One version on every status line: HTTP/1.1.
TEST(StreamingReply, StatusLines) {
  EXPECT_EQ(reply::statusLine(200), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(reply::statusLine(206), "HTTP/1.1 206 Partial Content\r\n");
  EXPECT_EQ(reply::statusLine(302), "HTTP/1.1 302 Moved Temporarily\r\n");
  EXPECT_EQ(reply::statusLine(400), "HTTP/1.1 400 Bad Request\r\n");
  EXPECT_EQ(reply::statusLine(404), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(reply::statusLine(416), "HTTP/1.1 416 Requested Range Not Satisfiable\r\n");
  EXPECT_EQ(reply::statusLine(501), "HTTP/1.1 501 Not Implemented\r\n");
  EXPECT_EQ(reply::statusLine(503), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(reply::statusLine(505), "HTTP/1.1 505 HTTP Version Not Supported\r\n");
  // A code without a line of its own is sent as 500, so the client sees a different status from
  // the one asked for. A new status needs its own entry before it is used.
  EXPECT_EQ(reply::statusLine(418), "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(reply::statusLine(-1), "HTTP/1.1 500 Internal Server Error\r\n");
}

TEST(StreamingReply, StockContents) {
  // A 200 has no stock page, so its content is empty rather than the fallback page.
  EXPECT_EQ(reply::stockContent(200), "");
  EXPECT_EQ(reply::stockContent(204),
            "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>");
  EXPECT_EQ(reply::stockContent(201),
            "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>");
  const std::string internal =
      "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";
  EXPECT_EQ(reply::stockContent(500), internal);
  // 206 has its own status line but no stock page, and gets the 500 page here. A partial reply
  // therefore has to be built by hand, as in HeadOnlyReplyHasNoContent.
  EXPECT_EQ(reply::stockContent(206), internal);
  EXPECT_EQ(reply::stockContent(418), internal);
}

TEST(StreamingReply, StockReplyOf404OnTheWire) {
  const reply r = reply::stockReply(404);
  const std::string content = "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
  // Ties the literal 85 in the expected header to the text: 19 + 9 + 25 + 13 + 19 bytes, the 9
  // being "Not Found" and the 13 "404 Not Found". If the page changes, this fails first and points
  // at the number.
  ASSERT_EQ(content.size(), 85u);
  // Compares whole bytes, so the order of the headers and the empty line before the content count
  // too.
  EXPECT_EQ(
      flatten(r),
      "HTTP/1.1 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
          content);
}

TEST(StreamingReply, HeadOnlyReplyHasNoContent) {
  reply r;
  r.status = 206;
  // The length is 2 although the reply has no content: toBuffers() writes the headers as given and
  // in the order added, and neither corrects the length nor adds a Connection line. The range's
  // ends are inclusive, so bytes 0-1 are 2 bytes out of 1000.
  r.headers.push_back({"Content-Length", "2"});
  r.headers.push_back({"Content-Range", "bytes 0-1/1000"});
  EXPECT_EQ(flatten(r), "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nContent-Range: bytes 0-1/1000\r\n\r\n");
}

// RFC 9112's rules for a whole head: the version, Host, and the lines that
// would frame a body.
TEST(StreamingRequestRules, HeadStatus) {
  struct Row {
    const char* what;
    std::string text;  // a complete head
    // 0 means the head is acceptable; any other value is the HTTP status to refuse it with.
    int status;
  };
  // The version is judged first: HTTP/2.0 with a malformed length and no Host gives 505, not 400.
  // A repeated Host is refused even when both lines agree, and even in HTTP/1.0, where Host may be
  // missing. Lengths are judged by value, not by digits: 2^63 - 1 passes, 2^63 does not, and 7
  // behind a long run of zeros passes. An unknown transfer coding gives 501, a misused chunked
  // 400.
  const Row rows[] = {
      {"HTTP/1.1 with Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n", 0},
      {"Host in another case", "GET / HTTP/1.1\r\nhOST: localhost\r\n\r\n", 0},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      {"an IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8787\r\n\r\n", 0},
      {"a Host of a name", "GET / HTTP/1.1\r\nHost: my-box.local\r\n\r\n", 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"HTTP/1.2 is HTTP/1.x", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 0},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two Host lines, HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"user information in Host", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"a port that is not a number", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
      {"an unclosed IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"Content-Length 0", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 0},
      {"two Content-Length lines",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n", 400},
      {"Content-Length abc", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"Content-Length -1", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"Content-Length as a list", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0, 5\r\n\r\n", 400},
      {"an empty Content-Length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"Transfer-Encoding beside Content-Length",
       "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\ncontent-length: 0\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/3.7", "GET / HTTP/3.7\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
      {"the version before the rest", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", 505},
      // A length no file can have is refused, not wrapped or clamped.
      {"Content-Length beyond 64 bits",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"Content-Length 2^63", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"Content-Length 2^63 - 1",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", 0},
      {"Content-Length with leading zeros",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 00000000000000000000007\r\n\r\n", 0},
      // Transfer codings: only chunked is known, alone and last.
      {"Transfer-Encoding chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"Transfer-Encoding Chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
      {"Transfer-Encoding gzip", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"Transfer-Encoding gzip, chunked",
       "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"Transfer-Encoding on two lines",
       "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"Transfer-Encoding chunked twice",
       "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"an empty Transfer-Encoding", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", 400},
      {"Transfer-Encoding in HTTP/1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      // A '%' in a host only starts "%XY".
      {"a bare percent sign in Host", "GET / HTTP/1.1\r\nHost: exa%mple\r\n\r\n", 400},
      {"a percent sign and one digit in Host", "GET / HTTP/1.1\r\nHost: ex%4\r\n\r\n", 400},
      {"an encoded byte in Host", "GET / HTTP/1.1\r\nHost: ex%41mple\r\n\r\n", 0},
  };
  for (const Row& row : rows) {
    const Parsed p = parse(row.text);
    // These heads break rules about meaning, not grammar, so the parser must accept them first.
    // HTTP/2.0 parses and is then refused with 505, while HTTP/10.20 never gets past the parser.
    ASSERT_EQ(p.result, request_parser::complete) << row.what;
    EXPECT_EQ(http::server::head_status(p.req), row.status) << row.what;
  }
}

TEST(StreamingMimeTypes, ByExtension) {
  struct Row {
    const char* extension;
    const char* type;
  };
  // Case is ignored and one leading dot is dropped: ".mp4" matches as "mp4", but "..mp4" becomes
  // ".mp4", which matches nothing. Extensions without an entry, such as "mkv", and the empty one
  // get text/plain, so a caller cannot tell an unknown type from real text.
  const Row rows[] = {
      {"mp4", "video/mp4"},        {"MP4", "video/mp4"},          {".mp4", "video/mp4"},
      {"..mp4", "text/plain"},     {"mkv", "text/plain"},         {"", "text/plain"},
      {"mp2", "video/mpeg"},       {"mpa", "video/mpeg"},         {"mp3", "audio/mpeg"},
      {"mov", "video/quicktime"},  {"qt", "video/quicktime"},     {"movie", "video/x-sgi-movie"},
      {"Jpg", "image/jpeg"},       {"jfif", "image/pipeg"},       {"svg", "image/svg+xml"},
      {"aifc", "audio/x-aiff"},    {"asx", "video/x-ms-asf"},     {"snd", "audio/basic"},
      {"m4v", "video/x-m4v"},      {"rmi", "audio/mid"},          {"ram", "audio/x-pn-realaudio"},
      {"tiff", "image/tiff"},      {"wav", "audio/x-wav"},        {"xwd", "image/x-xwindowdump"},
      {"avi", "video/x-msvideo"},  {"lsx", "video/x-la-asf"},     {"m3u", "audio/x-mpegurl"},
  };
  for (const Row& row : rows) EXPECT_EQ(http::server::mime_types::extension_to_type(row.extension), row.type) << row.extension;
}
