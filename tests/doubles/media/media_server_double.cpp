/*
 * Serves scripted HTTP replies from a single thread, one connection and one request at a time. The
 * thread polls the listener and hands each connection to answer(), which reads the request, asks
 * the handler for the reply bytes, records the request and sends them. The reply builders nest:
 * browseReply() wraps objects in DIDL-Lite and a SOAP envelope, soapReply() adds the XML
 * declaration and mediaReply() the HTTP head. The request record is shared with the test under a
 * mutex.
 */
#include "doubles/media/media_server_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "doubles/support/loopback_server.h"
#include "doubles/support/xml_text.h"

namespace halvio::test {
namespace {

// Counts head and body together. It is checked before each read, so the last chunk may pass it by
// up to 4095 bytes.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Reads until `done` says the buffer is complete, the peer closes, the cap is
// reached or nothing arrives for a second.
template <class Done>
void readUntil(int fd, std::string& buffer, Done done) {
  char chunk[4096];
  // The buffer is tested before waiting: when the body came along with the head, the second call
  // in answer() returns at once instead of waiting for bytes that will not come.
  while (!done(buffer) && buffer.size() < kMaxRequestBytes) {
    pollfd p{fd, POLLIN, 0};
    // The second is allowed for each read, not for the whole request. Timeout and error end alike,
    // so the caller has to check what the buffer holds.
    if (::poll(&p, 1, 1000) <= 0) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, std::size_t(n));
  }
}

// Splits the request head into the request line and header lines.
MediaRequest parseHead(const std::string& head) {
  MediaRequest request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t firstBlank = requestLine.find(' ');
  // Without a blank, firstBlank + 1 wraps to 0 and this search finds nothing either; the whole
  // line then becomes the method.
  const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  request.method = requestLine.substr(0, firstBlank);
  if (firstBlank != std::string::npos) {
    request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  }
  std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    lineEnd = head.find("\r\n", at);
    // The head arrives here without its closing blank line, so the last header line runs to the
    // end.
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string line = head.substr(at, lineEnd - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // An empty or all-blank value gives npos, which must not reach substr because it would
      // throw.
      std::size_t valueBegin = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(line.substr(0, colon),
                                   valueBegin == std::string::npos ? "" : line.substr(valueBegin));
    }
    at = lineEnd + 2;
  }
  return request;
}

}  // namespace

// Returns the first of repeated headers; a missing header and an empty one look the same.
std::string MediaRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return std::string();
}

MediaServerDouble::MediaServerDouble(Handler handler, const std::string& address, std::uint16_t port)
    : m_handler(std::move(handler)), m_address(address) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) throw std::runtime_error("media double: socket failed");
  const int on = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listener, 16) != 0) {
    ::close(m_listener);
    throw std::runtime_error("media double: cannot listen on " + address + ":" + std::to_string(port) +
                             ": " + std::strerror(errno));
  }
  socklen_t length = sizeof addr;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
  // Read back from the socket because port 0 lets the system choose one, and controlUrl() needs
  // the real number.
  m_port = ntohs(addr.sin_port);
  // Started last, so the thread finds the listener ready and a constructor that throws leaves no
  // thread to join.
  m_thread = std::thread([this] { serve(); });
}

MediaServerDouble::~MediaServerDouble() {
  // The flag must be set before the join, or serve() would never end. The listener is closed after
  // the join because the thread polls it until then.
  m_stopping = true;
  m_thread.join();
  ::close(m_listener);
}

std::string MediaServerDouble::controlUrl() const {
  return m_address + ":" + std::to_string(m_port) + "/ctl/ContentDir";
}

std::vector<MediaRequest> MediaServerDouble::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void MediaServerDouble::serve() {
  while (!m_stopping) {
    pollfd p{m_listener, POLLIN, 0};
    // The short timeout makes an idle thread look at m_stopping about every 50 ms; a request in
    // progress is finished first.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void MediaServerDouble::answer(int connection) {
  std::string buffer;
  readUntil(connection, buffer, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  const std::size_t headEnd = buffer.find("\r\n\r\n");
  // An incomplete head is neither recorded nor answered; the caller just closes the connection.
  if (headEnd == std::string::npos) return;
  MediaRequest request = parseHead(buffer.substr(0, headEnd));
  // Without the header, strtoul reads an empty string and gives 0, so no body is waited for.
  const std::size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
  const std::size_t bodyBegin = headEnd + 4;
  readUntil(connection, buffer, [&](const std::string& b) { return b.size() >= bodyBegin + length; });
  // A body cut short by the peer, the timeout or the cap still goes to the handler with the bytes
  // that came; bytes beyond length are dropped.
  request.body = buffer.substr(bodyBegin, length);
  // The handler runs before the request is recorded, so requests() called inside it does not yet
  // show this one. Recording before the send means an answered client does find it.
  const std::string reply = m_handler(request);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
  }
  sendAll(connection, reply);
  ::shutdown(connection, SHUT_WR);
}

std::string mediaReply(int status, const std::string& reason, const std::string& body,
                      const std::string& contentType) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + "Content-Type: " + contentType +
         "\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n\r\n" +
         body;
}

std::string soapReply(const std::string& envelope) {
  return mediaReply(200, "OK", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + envelope);
}

// The DIDL-Lite document is escaped as a whole because Result carries it as text: a client parses
// the envelope, then parses that text again. objects must therefore be XML already, with its own
// values escaped. The counts stay 0 whatever objects holds.
std::string browseReply(const std::string& objects) {
  const std::string didl =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">\n" +
      objects + "</DIDL-Lite>";
  return soapReply(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
      xmlEscape(didl) +
      "</Result>\n<NumberReturned>0</NumberReturned>\n<TotalMatches>0</TotalMatches>\n"
      "<UpdateID>0</UpdateID></u:BrowseResponse></s:Body></s:Envelope>");
}

}  // namespace halvio::test
