#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/detail/header_map.h"
#include "cloud/detail/ssl_iostream_device.h"
#include "cloud/http_options.h"

namespace halvio::http_detail {

// Splits url into host, port, request target and TLS flag. The scheme "https"
// (any case) means TLS and port 443, anything else port 80; a port in the URL
// wins; an IPv6 address in brackets ("[::1]") gives host without them. The
// target is the text after the host exactly as encoded in the URL
// (never decoded, so "%0D%0A" stays three-byte escapes), "/" when empty; bytes
// that may not appear in a request line (controls, blank, 0x7F and above) are
// percent-encoded. Throws std::system_error (invalid argument) for a port that is not a number
// from 1 to 65535 or a host with bytes that may not appear in a header.
void splitUrl(const std::string& url, std::string& host, unsigned& port, std::string& path, bool& tls);

// "host:port", an IPv6 address in brackets ("[::1]:8443"): as a Host field
// and a message write it.
std::string hostPortText(const std::string& host, unsigned port);

// A system error's own text before the ": cause" it ends with: "connect" of
// "connect: Connection refused", so that a caller can put a name before it
// and keep the code (std::system_error(e.code(), name + ": " + contextOf(e))).
std::string contextOf(const std::system_error& error);

// Splits one header line (its LF gone, its CR still there) at its first ':'
// into the name (unchanged) and the value without the blanks and tabs around
// it (halvio::splitFieldLine). False when there is no ':'.
bool splitHeader(const std::string& line, std::string& name, std::string& value);

// Throws std::system_error (invalid argument) when a request header could split the request:
// a name that is empty or holds ':', white space or a control byte, or a value
// holding CR, LF or NUL.
void checkRequestHeader(const std::string& name, const std::string& value);

// The request bytes: request line, "HOST: host:port", the headers in map order,
// Content-Length and the default Content-Type for a POST with a body, the blank
// line and the body (POST only).
std::string encodeRequest(int method, const std::string& host, unsigned port, const std::string& path,
                          const header_map& headers, const std::vector<char>& body);

// Reading side of one request: status line, header block and body, each read
// at most once and in that order. Failures throw Error (the HTTP error type of
// the client's namespace). Belongs to the client's thread.
template <class Error>
class basic_response {
 public:
  basic_response(ssl_iostream_device& device, const HttpOptions& options)
      : device_(device), options_(options) {}

  // The status code; reads the whole head (status line and header block) on
  // the first call, so that no status comes from a head that did not end with
  // its empty line. Interim replies (1xx) are read and passed over. Throws Error "Non-HTTP response" when no status line
  // beginning with "HTTP/" arrives, "Invalid status line" for one that is not
  // "HTTP/1.x" with a status of three digits, "Truncated response" when the
  // stream ends inside the head, "Invalid response header" for a field line that
  // halvio::HttpFieldBlock refuses and "Response header too large" past the
  // cap. After a failure every later call throws the same error.
  int32_t readStatusCode();
  // Reads the head as readStatusCode does; the headers are there afterwards.
  void readHeaders();
  // Reads the body once: by Content-Length, chunked coding, otherwise until
  // the peer closes the connection (RFC 9112 6.3, whether or not the reply
  // says "Connection: close"); a 204 or 304 has none. The body grows as its
  // bytes arrive, never by what the peer announces. A body that ends before
  // its announced length or before the last chunk, or that exceeds the cap,
  // throws Error; so does a close-delimited body cut by an error or time-out.
  // After such a failure every later call throws the same error.
  std::vector<char>& readBody();
  // Whether the reply was cut off: the stream ended (the peer closed, or a
  // read failed or ran out of time) before the head's empty line, before the
  // length the head announced, or before the last chunk, after a request
  // that went out whole. The reply is then no reply: no status counts.
  bool cutOff() const { return cutOff_; }

  int32_t status = -1;
  std::string statusMessage;  // rest of the status line: leading blank and trailing CR kept
  header_map headers;         // of repeated names the last value wins; folds joined
  std::vector<char> body;
  bool headersRead = false;
  bool bodyRead = false;
  // Every header line in arrival order, repeated names included (each
  // "Set-Cookie" of a reply, for example).
  std::vector<std::pair<std::string, std::string>> headerList;

 private:
  bool fill();
  // One line up to its LF (not stored); false when the stream ends first (line
  // holds what came).
  bool readLine(std::string& line, std::size_t limit);
  void readHead();
  void readStatusLine();
  void readFieldBlock();
  // The error for a stream that ended before the reply was whole; marks the
  // reply cut off unless the request itself failed.
  Error cutOffError(const char* what);
  // Appends the next size bytes of the stream to body; throws Error
  // "Truncated response" when the stream ends first. The caller has checked
  // the cap.
  void readBodyBytes(std::size_t size);
  // The reply's length from its Content-Length fields (empty when none);
  // throws Error "Invalid Content-Length" for one that is not digits alone
  // or that differs from another.
  std::string contentLength() const;
  void readContentLength(const std::string& value);
  void readChunked();
  void readUntilClose();
  void appendBody(const char* data, std::size_t size);

  ssl_iostream_device& device_;
  const HttpOptions& options_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool readError_ = false;   // the last refill failed with an error or time-out
  bool cutOff_ = false;
  std::size_t headerBytes_ = 0;
  std::string headerError_;  // why the head could not be read; rethrown by later calls
  std::string bodyError_;    // the same for the body
};

// One HTTP/1.1 request over a Socket (a ByteChannel with connect(host, port),
// setDeadline(end) and timedOut()), with TLS for https. Construct, fill
// headers and body, request() once, then read the response. Not copyable;
// belongs to one thread; destroying it closes the connection without a TLS
// closure alert.
template <class Socket, class Error>
class basic_client {
 public:
  explicit basic_client(int methodFlag, const HttpOptions& options = HttpOptions())
      : options_(options), socket_(options.timeout), device_(socket_), response(device_, options_),
        method(methodFlag) {}
  basic_client(const basic_client&) = delete;
  basic_client& operator=(const basic_client&) = delete;

  // Connects and writes the request for url. Throws std::system_error
  // ("resolve: ..." / "connect: ..."; "url: ..." or "request header: ..." for a URL or request
  // header that could split the request, and std::runtime_error "Connection
  // problem" when called again after a failure. A failed TLS handshake or write
  // is not thrown here: the first read reports "Non-HTTP response".
  void request(const std::string& url);
  // Why the request could not be sent ("TLS handshake: certificate not trusted: ...", "write
  // failed"); empty when it was, or before request().
  const std::string& transportFailure() const { return device_.failure(); }
  // The connection closed or failed under the TLS handshake or the
  // request's write: the request never reached the server whole.
  bool transportCutOff() const { return device_.cutOff(); }
  // Whether a wait of this exchange ran out (the time limit of a step, or
  // the exchange's limit): the peer was silent, or too slow, at some point.
  bool timedOut() const { return socket_.timedOut(); }

  std::string host;
  uint32_t port = 0;
  std::string path;

 private:
  HttpOptions options_;
  Socket socket_;
  ssl_iostream_device device_;
  bool used_ = false;

 public:
  basic_response<Error> response;
  int method;  // 0 POST, 1 GET
  header_map headers;
  std::vector<char> body;
  // A POST body read from a file instead of body (which then stays empty):
  // bodyFileLength bytes from the file's current position, sent after the
  // header block in pieces, with its Content-Length. After each piece
  // bodySent(bytes sent, bodyFileLength) is called when set; false stops the
  // request with std::system_error operation_canceled. A file that ends early
  // throws std::runtime_error "Request body ended early". The file stays the
  // caller's.
  std::FILE* bodyFile = nullptr;
  std::uint64_t bodyFileLength = 0;
  std::function<bool(std::uint64_t, std::uint64_t)> bodySent;

 private:
  void sendBodyFile();
};

}  // namespace halvio::http_detail

#include "cloud/detail/basic_http_client_impl.h"
