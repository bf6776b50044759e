#pragma once
// Template bodies of basic_response and basic_client; included by
// basic_http_client.h only.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>
#include <strings.h>

#include "platform/http_field.h"
#include "platform/log.h"

namespace halvio::http_detail {

// Reads a decimal integer the way a stream extraction does: leading white space
// and a sign allowed, stops at the first non-digit; no digits give 0. Values out
// of range saturate.
long long parseDecimal(const std::string& text);
// Reads a chunk size as "%x" does: leading white space, hexadecimal digits up to
// the first other byte (extensions ignored); no digits give 0. Returns -1 when
// the value exceeds 2^62.
long long parseChunkSize(const std::string& line);

template <class Error>
bool basic_response<Error>::fill() {
  begin_ = 0;
  end_ = 0;
  long n = device_.read(buffer_, sizeof buffer_);
  readError_ = n < 0;
  if (n <= 0) return false;
  end_ = static_cast<std::size_t>(n);
  return true;
}

template <class Error>
bool basic_response<Error>::readLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !fill()) return false;
    while (begin_ < end_) {
      char c = buffer_[begin_++];
      if (c == '\n') return true;
      if (line.size() >= limit) throw Error("Response header too large");
      line.push_back(c);
    }
  }
}

template <class Error>
Error basic_response<Error>::cutOffError(const char* what) {
  // A request that could not be sent (a failed handshake or write) is
  // reported as such by the client, not as a reply cut off.
  cutOff_ = device_.failure().empty();
  return Error(what);
}

template <class Error>
void basic_response<Error>::readBodyBytes(std::size_t size) {
  // The body grows with what arrives (at most doubling, never past what was
  // announced), so a length or chunk size a peer announces costs no memory
  // until its bytes are there.
  const std::size_t announced = body.size() + size;
  while (size > 0) {
    if (begin_ == end_ && !fill()) throw cutOffError("Truncated response");
    const std::size_t n = std::min(size, end_ - begin_);
    if (body.size() + n > body.capacity())
      body.reserve(std::min(announced, std::max(body.size() + n, 2 * body.capacity())));
    body.insert(body.end(), buffer_ + begin_, buffer_ + begin_ + n);
    begin_ += n;
    size -= n;
  }
}

template <class Error>
int32_t basic_response<Error>::readStatusCode() {
  readHead();
  return status;
}

template <class Error>
void basic_response<Error>::readHeaders() {
  readHead();
}

template <class Error>
void basic_response<Error>::readHead() {
  if (headersRead) {
    if (!headerError_.empty()) throw Error(headerError_);
    return;
  }
  headersRead = true;
  try {
    // Interim replies (1xx) come before the final one and are passed over,
    // their fields with them (RFC 9110 15.2); the header cap bounds how
    // many.
    do {
      headers.clear();
      headerList.clear();
      readStatusLine();
      readFieldBlock();
    } while (status >= 100 && status < 200);
  } catch (const Error& e) {
    // No status, and none of the headers, of a head that is not whole.
    status = -1;
    statusMessage.clear();
    headers.clear();
    headerList.clear();
    headerError_ = e.what();
    throw;
  }
}

template <class Error>
void basic_response<Error>::readStatusLine() {
  // Like a stream's ">> word": white space before the version is skipped.
  for (;;) {
    if (begin_ == end_ && !fill()) throw cutOffError("Non-HTTP response");
    if (!std::isspace(static_cast<unsigned char>(buffer_[begin_]))) break;
    ++begin_;
    if (++headerBytes_ > options_.maxHeaderBytes) throw Error("Non-HTTP response");
  }
  std::string line;
  if (!readLine(line, options_.maxHeaderBytes - headerBytes_)) {
    // Cut off, when what came could be the start of a status line.
    const std::size_t n = std::min<std::size_t>(line.size(), 5);
    if (line.compare(0, n, "HTTP/", n) == 0) throw cutOffError("Truncated response");
    throw Error("Non-HTTP response");
  }
  headerBytes_ += line.size() + 1;
  std::size_t wordEnd = 0;
  while (wordEnd < line.size() && !std::isspace(static_cast<unsigned char>(line[wordEnd]))) ++wordEnd;
  if (line.compare(0, 5, "HTTP/") != 0 || wordEnd < 5) throw Error("Non-HTTP response");
  // RFC 9112 4: "HTTP/1.x", one blank, three digits, then a blank or the
  // line's end. Anything else (HTTP/2 on this connection, a status of four
  // digits) is no reply this client can read.
  const auto digit = [&line](std::size_t i) {
    return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
  };
  if (wordEnd != 8 || line.compare(0, 7, "HTTP/1.") != 0 || !digit(7) || line[8] != ' ' || !digit(9) ||
      !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ' && line[12] != '\r'))
    throw Error("Invalid status line");
  status = static_cast<int32_t>(std::stol(line.substr(9, 3)));
  statusMessage = line.substr(12);
}

template <class Error>
void basic_response<Error>::readFieldBlock() {
  halvio::HttpFieldBlock block;
  std::string line;
  for (;;) {
    if (headerBytes_ >= options_.maxHeaderBytes) throw Error("Response header too large");
    if (!readLine(line, options_.maxHeaderBytes - headerBytes_)) throw cutOffError("Truncated response");
    headerBytes_ += line.size() + 1;
    if (line == "\r" || line.empty()) break;
    if (!block.add(line)) throw Error("Invalid response header");
  }
  for (const halvio::HttpField& field : block.fields()) {
    headers[field.name] = field.value;
    headerList.emplace_back(field.name, field.value);
  }
}

template <class Error>
void basic_response<Error>::appendBody(const char* data, std::size_t size) {
  if (size > options_.maxBodyBytes - body.size()) throw Error("Response too large");
  body.insert(body.end(), data, data + size);
}

template <class Error>
std::string basic_response<Error>::contentLength() const {
  // Every Content-Length field and every element of a list in one must be
  // the same number of digits alone (RFC 9110 8.6, RFC 9112 6.3): a reply
  // that gives two lengths has no length a reader may trust.
  std::string length;
  for (const auto& field : headerList) {
    if (strcasecmp(field.first.c_str(), "Content-Length") != 0) continue;
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = field.second.find(',', at);
      std::string element = field.second.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      element.erase(0, element.find_first_not_of(" \t"));
      element.erase(element.find_last_not_of(" \t") + 1);
      if (!(element.empty() && comma == std::string::npos && at == 0)) {
        if (element.empty() || element.find_first_not_of("0123456789") != std::string::npos ||
            (!length.empty() && element != length))
          throw Error("Invalid Content-Length");
        length = element;
      }
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return length;
}

template <class Error>
void basic_response<Error>::readContentLength(const std::string& value) {
  long long length = parseDecimal(value);
  if (length < 0) throw Error("Invalid Content-Length");
  if (static_cast<unsigned long long>(length) > options_.maxBodyBytes) throw Error("Response too large");
  readBodyBytes(static_cast<std::size_t>(length));
}

template <class Error>
void basic_response<Error>::readChunked() {
  std::string line;
  for (;;) {
    if (!readLine(line, 4096)) throw cutOffError("Truncated response");
    if (line == "\r") continue;
    long long size = parseChunkSize(line);
    if (size < 0 || static_cast<unsigned long long>(size) > options_.maxBodyBytes - body.size())
      throw Error("Response too large");
    if (size == 0) return;
    readBodyBytes(static_cast<std::size_t>(size));
  }
}

template <class Error>
void basic_response<Error>::readUntilClose() {
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (readError_) throw cutOffError("Truncated response");
      return;
    }
    std::size_t n = std::min<std::size_t>(1024, end_ - begin_);
    appendBody(buffer_ + begin_, n);
    begin_ += n;
  }
}

template <class Error>
std::vector<char>& basic_response<Error>::readBody() {
  readHeaders();
  if (bodyRead) {
    if (!bodyError_.empty()) throw Error(bodyError_);
    return body;
  }
  bodyRead = true;
  std::string length;
  auto coding = headers.find("TRANSFER-ENCODING");
  try {
    length = contentLength();
    if (!length.empty())
      readContentLength(length);
    else if (coding != headers.end() && strcasecmp(coding->second.c_str(), "chunked") == 0)
      readChunked();
    else if (status != 204 && status != 304)
      // RFC 9112 6.3: with neither a length nor chunks, the body runs until
      // the peer closes ("Connection: close" or not); the exchange's
      // deadline bounds the wait for that close.
      readUntilClose();
  } catch (const Error& e) {
    // A later call must not hand out the partial body; its memory goes now.
    std::vector<char>().swap(body);
    bodyError_ = e.what();
    throw;
  }
  return body;
}

template <class Socket, class Error>
void basic_client<Socket, Error>::request(const std::string& url) {
  if (used_) throw std::runtime_error("Connection problem");
  used_ = true;
  bool tls = false;
  unsigned portNumber = 0;
  splitUrl(url, host, portNumber, path, tls);
  port = portNumber;
  for (const auto& header : headers) checkRequestHeader(header.first, header.second);
  if (options_.exchangeLimit.count() > 0)
    socket_.setDeadline(std::chrono::steady_clock::now() + options_.exchangeLimit);
  device_.setTls(tls, host, options_.caFile);
  socket_.connect(host, port);
  if (bodyFile) headers["Content-Length"] = std::to_string(bodyFileLength);
  std::string bytes = encodeRequest(method, host, port, path, headers, bodyFile ? std::vector<char>() : body);
  if (!device_.write(bytes.data(), bytes.size())) {
    HALVIO_LOG("HTTP request to " << host << ":" << port << " failed: " << device_.failure());
    return;
  }
  if (bodyFile) sendBodyFile();
}

template <class Socket, class Error>
void basic_client<Socket, Error>::sendBodyFile() {
  std::vector<char> piece(64 * 1024);
  std::uint64_t sent = 0;
  while (sent < bodyFileLength) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bodyFileLength - sent));
    const std::size_t got = std::fread(piece.data(), 1, want, bodyFile);
    if (got == 0) throw std::runtime_error("Request body ended early");
    if (!device_.write(piece.data(), got)) {
      HALVIO_LOG("HTTP request to " << host << ":" << port << " failed: " << device_.failure());
      return;  // the first read reports it
    }
    sent += got;
    if (bodySent && !bodySent(sent, bodyFileLength))
      throw std::system_error(std::make_error_code(std::errc::operation_canceled), "request body");
  }
}

}  // namespace halvio::http_detail
