// The core's HTTP POST writer and reply reader.
#include "p2p/util/http_post.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "p2p/util/kv.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/sock.h"
#include "p2p/util/sock_detail.h"
#include "platform/hex_digits.h"
#include "platform/http_field.h"

namespace {

// A header list that frees itself unless handed over.
struct HeaderList {
  p2p_list* list = list_new();
  ~HeaderList() {
    if (list != nullptr) {
      kv_clear(list);
      list_free(list);
    }
  }
  p2p_list* release() {
    p2p_list* out = list;
    list = nullptr;
    return out;
  }
};

bool equalsNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Parses a non-negative decimal (all of text) no larger than HTTP_MAX_BODY.
bool parseLength(const std::string& text, std::size_t& out) {
  if (text.empty() || text.size() > 12) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > HTTP_MAX_BODY) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

// The size at the start of a chunk-size line (extensions after ";" ignored).
bool parseChunkSize(const std::string& line, std::size_t& out) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : line) {
    const int d = halvio::hexDigitValue(c);
    if (d < 0) break;
    if (++digits > 8) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  if (digits == 0) return false;
  const std::string_view rest = halvio::trimHttpWhitespace(std::string_view(line).substr(digits));
  if (!rest.empty() && rest[0] != ';') return false;
  if (value > HTTP_MAX_BODY) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

// The code of a status line "HTTP/1.x ddd" followed by a blank or the line's
// end (its CR kept); -1 for any other line.
int statusCode(const std::string& line) {
  const auto digit = [&line](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  if (line.compare(0, 7, "HTTP/1.") != 0 || !digit(7) || line.size() < 12 || line[8] != ' ' || !digit(9) ||
      !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ' && line[12] != '\r'))
    return -1;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// The status of a read that ended before the reply was whole: the peer's
// close (the reply was cut off), a time-out and a stop stay what they are,
// anything else is an error.
int unfinished(int status) {
  return status == SOCK_CLOSED || status == SOCK_TIMEOUT || status == SOCK_STOPPED ? status : SOCK_ERROR;
}

// Reads exactly n more bytes onto body within timeout_ms. A close before the
// end cuts the body short.
int readExactly(int sock, std::size_t n, int timeout_ms, std::string& body) {
  const std::size_t start = body.size();
  body.resize(start + n);
  int status = SOCK_OK;
  const std::size_t got = n == 0 ? 0 : sock_recv(sock, &body[start], n, timeout_ms, &status);
  body.resize(start + got);
  if (got == n) return SOCK_OK;
  return unfinished(status);
}

int readChunked(int sock, int timeout_ms, std::string& body) {
  for (;;) {
    int status;
    const std::string size_line = sock_read_line(sock, timeout_ms, &status);
    if (status != SOCK_OK) return unfinished(status);
    std::size_t size = 0;
    if (!parseChunkSize(size_line, size)) {
      p2p_logl(P2P_LOG_WARNING, "Bad chunk size line\n");
      return SOCK_ERROR;
    }
    if (size == 0) break;
    if (body.size() + size > HTTP_MAX_BODY) {
      p2p_logl(P2P_LOG_WARNING, "Reply body too large\n");
      return SOCK_ERROR;
    }
    status = readExactly(sock, size, timeout_ms, body);
    if (status != SOCK_OK) return status;
    const std::string end = sock_read_line(sock, timeout_ms, &status);
    if (status != SOCK_OK) return unfinished(status);
    if (!end.empty()) return SOCK_ERROR;  // the chunk was longer than it said
  }
  // The trailer: header lines up to an empty line.
  std::size_t trailer = 0;
  for (;;) {
    int status;
    const std::string line = sock_read_line(sock, timeout_ms, &status);
    if (status != SOCK_OK) return unfinished(status);
    if (line.empty()) return SOCK_OK;
    trailer += line.size() + 2;
    if (trailer > HTTP_MAX_HEADER_BYTES) return SOCK_ERROR;
  }
}

// The body up to the peer's close.
int readToClose(int sock, int timeout_ms, std::string& body) {
  char buffer[4096];
  for (;;) {
    int status;
    const std::size_t n = sock_recv(sock, buffer, 1, timeout_ms, &status);
    if (status == SOCK_CLOSED) return SOCK_OK;
    if (status != SOCK_OK) return unfinished(status);
    body.append(buffer, n);
    int more = SOCK_OK;
    const std::size_t extra = sock_recv(sock, buffer, sizeof buffer, 0, &more);
    body.append(buffer, extra);
    if (body.size() > HTTP_MAX_BODY) return SOCK_ERROR;
    if (more == SOCK_CLOSED) return SOCK_OK;
    if (more == SOCK_ERROR) return SOCK_ERROR;
  }
}

}  // namespace

std::string http_post_request(const char* host, const char* path, std::string_view body) {
  std::string request;
  request.reserve(160 + body.size());
  request.append("POST ").append(path ? path : "/").append(" HTTP/1.1\r\n");
  request.append("Host: ").append(host ? host : "").append("\r\n");
  request.append("User-Agent: MirelNetworks\r\n");
  request.append("Content-type: application/x-www-form-urlencoded\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

int http_read_reply(int sock, int timeout_ms, p2p_list** headers, std::string* reply_body) {
  // One deadline for the whole reply, head and body: a peer that sends a
  // little at a time fails it like a silent one.
  const sock_exchange_scope exchange(timeout_ms, nullptr);
  // The status line ("HTTP/1.x" and three digits; the code itself is not
  // examined), then the field lines up to the empty line. Interim replies
  // (1xx) are passed over (RFC 9110 15.2). A reply whose head the peer cut
  // off is no reply.
  int status = SOCK_OK;
  std::size_t header_bytes = 0;
  halvio::HttpFieldBlock block;
  for (int code = 100; code >= 100 && code < 200;) {
    std::string line = sock_read_raw_line(sock, timeout_ms, &status);
    if (status != SOCK_OK) return unfinished(status);
    header_bytes += line.size() + 1;
    code = statusCode(line);
    if (code < 0) {
      p2p_logl(P2P_LOG_WARNING, "Not an HTTP/1.x status line in a reply\n");
      return SOCK_ERROR;
    }
    block = halvio::HttpFieldBlock();
    for (;;) {
      line = sock_read_raw_line(sock, timeout_ms, &status);
      if (status != SOCK_OK) return unfinished(status);
      if (line.empty() || line == "\r") break;
      header_bytes += line.size() + 1;
      if (header_bytes > HTTP_MAX_HEADER_BYTES) {
        p2p_logl(P2P_LOG_WARNING, "Reply header too long\n");
        return SOCK_ERROR;
      }
      if (!block.add(line)) {
        p2p_logl(P2P_LOG_WARNING, "Invalid field line in a reply\n");
        return SOCK_ERROR;
      }
    }
  }

  HeaderList list;
  bool have_length = false, chunked = false, close_delimited = false;
  std::size_t length = 0;
  for (const halvio::HttpField& field : block.fields()) {
    // A field with an empty value is not listed.
    if (field.value.empty()) continue;
    auto* pair = new kv_pair{field.name, field.value};
    list_append(list.list, pair);
    if (equalsNoCase(pair->key, "Content-Length")) {
      std::size_t this_length = 0;
      // Two lengths that differ leave no length to trust (RFC 9110 8.6).
      if (!parseLength(pair->value, this_length) || (have_length && this_length != length)) {
        p2p_logl(P2P_LOG_WARNING, "Bad, too large or disagreeing Content-Length\n");
        return SOCK_ERROR;
      }
      length = this_length;
      have_length = true;
    } else if (equalsNoCase(pair->key, "Transfer-Encoding")) {
      chunked = equalsNoCase(pair->value, "chunked");
    } else if (equalsNoCase(pair->key, "Connection")) {
      close_delimited = equalsNoCase(pair->value, "close");
    }
  }

  std::string body;
  if (chunked) {
    status = readChunked(sock, timeout_ms, body);
  } else if (have_length) {
    status = readExactly(sock, length, timeout_ms, body);
  } else if (close_delimited) {
    status = readToClose(sock, timeout_ms, body);
  } else {
    body = sock_read_line(sock, timeout_ms, &status);
    // A last line that the peer ended by closing is still the body.
    if (status == SOCK_CLOSED && !body.empty()) status = SOCK_OK;
  }
  if (status != SOCK_OK) return status;
  if (headers != nullptr) *headers = list.release();
  if (reply_body != nullptr) *reply_body = std::move(body);
  return SOCK_OK;
}

int http_post_ex(int sock, int mode, const char* host, const char* path, std::string_view body,
                 const sockaddr* address, socklen_t address_length, int timeout_ms, p2p_list** headers,
                 std::string* reply_body) {
  // The request and its reply share one deadline.
  const sock_exchange_scope exchange(timeout_ms, nullptr);
  const std::string request = http_post_request(host, path, body);
  if (mode == HTTP_POST_DATAGRAM) {
    const ssize_t sent = sock_send_to(sock, request.data(), request.size(), address, address_length);
    if (sent <= 0) {
      p2p_logl(P2P_LOG_ERROR, "Error sending\n");
      return sent == 0 ? 0 : -1;
    }
    int status = 0;
    std::string answer = sock_recv_text(sock, &status, timeout_ms);
    if (status == 0) return SOCK_TIMEOUT;
    if (status < 0) return sock_exchange_scope::current_stopped() ? SOCK_STOPPED : SOCK_ERROR;
    if (reply_body != nullptr) *reply_body = std::move(answer);
    return status;
  }
  const std::size_t sent = sock_send_all(sock, request.data(), request.size());
  // A stop or the deadline ended the send; else nothing sent: the peer is
  // gone (0); part of it: the socket is out of step.
  if (sent != request.size() && sock_exchange_scope::current_stopped()) return SOCK_STOPPED;
  if (sent != request.size() && errno == ETIMEDOUT) return SOCK_TIMEOUT;
  if (sent != request.size()) return sent == 0 ? SOCK_CLOSED : SOCK_ERROR;
  return http_read_reply(sock, timeout_ms, headers, reply_body);
}

int http_post(int sock, const char* host, const char* path, std::string_view body, int timeout_ms,
              p2p_list** headers, std::string* reply_body) {
  return http_post_ex(sock, HTTP_POST_STREAM, host, path, body, nullptr, 0, timeout_ms, headers, reply_body);
}

int http_post_to(int sock, const char* host, const char* path, std::string_view body,
                 const sockaddr* address, socklen_t address_length, int timeout_ms, p2p_list** headers,
                 std::string* reply_body) {
  return http_post_ex(sock, HTTP_POST_DATAGRAM, host, path, body, address, address_length, timeout_ms,
                      headers, reply_body);
}
