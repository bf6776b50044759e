#include "cloud/local_device_check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <tinyxml.h>

#include "cloud/http_client.h"
#include "platform/descriptor.h"
#include "platform/seconds_text.h"
#include "platform/url.h"
#include "platform/xml_parse.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the check reads of a device: its description is about a hundred
// bytes; a host that sends more is no device of ours.
constexpr std::size_t kMostHeadBytes = 8 * 1024;
constexpr std::size_t kMostBodyBytes = 8 * 1024;

// Milliseconds left until end, at least 1 while any is left, 0 after it.
int millisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::max<long long>(left, 1));
}

// The socket address of a numeric IPv6 (with optional "%scope") or IPv4
// address on port 10000.
sockaddr_storage numericAddress(const std::string& address, socklen_t& length) {
  sockaddr_storage storage{};
  std::size_t percent = address.find('%');
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(10000);
    if (percent != std::string::npos) {
      std::string scope = address.substr(percent + 1);
      unsigned index = if_nametoindex(scope.c_str());
      if (index == 0 && !scope.empty() && scope.find_first_not_of("0123456789") == std::string::npos)
        index = static_cast<unsigned>(std::stoul(scope));
      if (index == 0) throw std::invalid_argument("address scope");
      v6->sin6_scope_id = index;
    }
    length = sizeof(sockaddr_in6);
    return storage;
  }
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) throw std::invalid_argument("address");
  v4->sin_family = AF_INET;
  v4->sin_port = htons(10000);
  length = sizeof(sockaddr_in);
  return storage;
}

// The status of a GET of url, its body (when asked for and 200) read whole;
// the exchange ends by end, and a reply or body larger than the check reads
// fails it.
int statusOf(const std::string& url, halvio::HttpOptions options, Clock::time_point end, std::vector<char>* body) {
  // The request is bounded as a whole: a device that sends a byte a second
  // fails it at the limit like a silent one.
  const std::chrono::milliseconds left(millisecondsLeft(end));
  if (left.count() == 0) throw std::runtime_error("its port 10000 gave no whole answer within " +
                                                  halvio::secondsText(kLocalCheckLimit) + " s");
  options.exchangeLimit = left;
  options.timeout = std::min(options.timeout, left);
  options.maxHeaderBytes = kMostHeadBytes;
  options.maxBodyBytes = kMostBodyBytes;
  http::client request(1, options);
  try {
    request.request(url);
    int status = request.response.readStatusCode();
    if (body && status == 200) *body = request.response.readBody();
    return status;
  } catch (const std::exception&) {
    // A silent or trickling device is named as such, not by what the
    // cut-off read made of it.
    if (request.timedOut())
      throw std::runtime_error("its port 10000 gave no whole answer within " +
                               halvio::secondsText(kLocalCheckLimit) + " s");
    throw;
  }
}

bool describesSerial(const std::vector<char>& body, const std::string& serial) {
  TiXmlDocument doc;
  if (!halvio::parseXml(std::string(body.begin(), body.end()), doc)) return false;
  const TiXmlElement* root = doc.FirstChildElement("root");
  const TiXmlElement* device = root ? root->FirstChildElement("device") : nullptr;
  const TiXmlElement* number = device ? device->FirstChildElement("serialNumber") : nullptr;
  if (!number) return false;
  const char* text = number->GetText();
  return serial == (text ? text : "");
}

// Why a TCP connection to port 10000 of address did not complete by end, in
// words; empty when it did.
std::string probeFailure(const std::string& address, Clock::time_point end) {
  socklen_t length = 0;
  sockaddr_storage target = numericAddress(address, length);
  halvio::Descriptor socket(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto said = [](int error) {
    return error == ECONNREFUSED ? std::string("connection refused") : std::string(std::strerror(error));
  };
  if (socket.get() < 0) return said(errno);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), length) == 0) return std::string();
  if (errno != EINPROGRESS) return said(errno);
  pollfd p{socket.get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, millisecondsLeft(end));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return said(errno);
  if (rc == 0) return "no answer within " + halvio::secondsText(kLocalCheckLimit) + " s";
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return said(errno);
  return error == 0 ? std::string() : said(error);
}

}  // namespace

bool probeDevice(const std::string& address) {
  return probeFailure(address, Clock::now() + kLocalCheckLimit).empty();
}

std::string localCheckWaitText(const std::string& address) {
  // An IPv6 address is bracketed so that its port stays readable.
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return "the device's answer at " + host + ":10000 (the check of its serial)";
}

bool checkLocalDevice(const std::string& serial, const std::string& address, const halvio::HttpOptions& options,
                      std::string* why) {
  // The whole check within its own short limit: a host that takes the
  // connection and says nothing (or trickles) costs the connect that much,
  // never its whole limit.
  const Clock::time_point end = Clock::now() + kLocalCheckLimit;
  std::string cause;
  try {
    cause = probeFailure(address, end);
    if (cause.empty()) {
      std::string base = Url::compose("http", "", "", address, "10000", "");
      std::vector<char> body;
      int status = statusOf(base + "/nasService.xml", options, end, &body);
      if (status == 200) {
        if (describesSerial(body, serial)) return true;
        cause = "another device answers there";
      } else if (status != 404) {
        cause = "its port 10000 answered with HTTP status " + std::to_string(status);
      } else if (statusOf(base + "/check_serial?sn=" + Url::encode(serial), options, end, nullptr) == 200) {
        return true;
      } else {
        cause = "another device answers there";
      }
    }
  } catch (const std::exception& e) {
    cause = *e.what() ? e.what() : "the check failed without a message";
  }
  if (why) *why = cause;
  return false;
}
