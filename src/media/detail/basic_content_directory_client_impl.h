#pragma once
// Template bodies of BasicContentDirectoryClient; included only by the .cpp
// file that instantiates a variant.

#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "cloud/detail/basic_http_client.h"
#include "cloud/http_options.h"
#include "media/browse_request.h"
#include "media/detail/basic_content_directory_client.h"
#include "media/didl_parser.h"
#include "platform/exchange_abort.h"
#include "platform/seconds_text.h"

namespace UPnP {
namespace detail {

// The reason phrase of a status line as the HTTP client keeps it (with its
// leading blank and trailing CR), without the surrounding white space.
std::string reasonPhrase(const std::string& statusMessage);

// Runs f, letting system errors and runtime errors through and turning any
// other exception into a std::runtime_error with its text.
template <class F>
void withRuntimeErrors(F&& f) {
  try {
    f();
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error("Unknown media-server failure");
  }
}

// "the media server at H:P".
template <class Client>
std::string mediaServerName(const Client& client) {
  return "the media server at " + halvio::http_detail::hostPortText(client.host, client.port);
}

// Inside a catch block for a failed exchange of client, whose limit was
// limit and whose reply cap was cap: throws it again named after the
// server, as BasicContentDirectoryClient::browse says.
template <class Transport>
[[noreturn]] void throwNamed(const typename Transport::Client& client, std::chrono::milliseconds limit,
                             std::size_t cap) {
  using Error = typename Transport::Error;
  const std::string who = mediaServerName(client);
  try {
    throw;
  } catch (const std::system_error& e) {
    // A stop, or an address that is no URL: as they are.
    if (e.code() == std::errc::invalid_argument || e.code() == std::errc::operation_canceled) throw;
    if (client.timedOut()) throw Error(who + " did not answer within " + halvio::secondsText(limit) + " s");
    throw std::system_error(e.code(), who + ": " + halvio::http_detail::contextOf(e));
  } catch (const Error& e) {
    // The program stops: the read failed because the wait was ended.
    if (halvio::exchangesAborted())
      throw std::system_error(std::make_error_code(std::errc::operation_canceled), who);
    if (client.timedOut()) throw Error(who + " did not answer within " + halvio::secondsText(limit) + " s");
    if (client.response.cutOff()) throw Error(who + " closed the connection before its reply was whole");
    if (!client.transportFailure().empty()) throw Error(who + ": " + client.transportFailure());
    if (std::string(e.what()) == "Response too large")
      throw Error(who + " sent a reply larger than " +
                  (cap >= (std::size_t(1) << 20) ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap >> 10) + " KiB"));
    throw Error(who + " sent a reply that is not valid HTTP (" + e.what() + ")");
  }
}

template <class Transport>
BasicContentDirectoryClient<Transport>::BasicContentDirectoryClient(const char* address)
    : m_address(address ? address : ""), m_discovery(new typename Transport::Discovery()) {}

template <class Transport>
BasicContentDirectoryClient<Transport>::~BasicContentDirectoryClient() = default;

template <class Transport>
bool BasicContentDirectoryClient<Transport>::checkControlUrl(const std::string& url) {
  return checkControl(url).outcome == ControlCheck::ControlPoint;
}

template <class Transport>
ControlCheck BasicContentDirectoryClient<Transport>::checkControl(const std::string& url) {
  const halvio::HttpOptions options = optionsUntil(Clock::time_point::max());
  try {
    typename Transport::Client client(0, options);
    try {
      try {
        client.request(url);
        const int status = client.response.readStatusCode();
        if (status == 400) return ControlCheck{ControlCheck::ControlPoint, std::string()};
        return ControlCheck{ControlCheck::NoControlPoint,
                            mediaServerName(client) + " answered with status " + std::to_string(status)};
      } catch (const typename Transport::Error&) {
        throwNamed<Transport>(client, options.exchangeLimit, options.maxHeaderBytes);
      } catch (const std::system_error&) {
        throwNamed<Transport>(client, options.exchangeLimit, options.maxHeaderBytes);
      }
    } catch (const std::system_error& e) {
      // Nothing listens, or something that drops the connection: no media
      // server. A host that cannot be reached any more, or a stop: no
      // answer, which says nothing of what the device serves.
      const bool silent = e.code() == std::errc::host_unreachable || e.code() == std::errc::network_unreachable ||
                          e.code() == std::errc::timed_out || e.code() == std::errc::operation_canceled ||
                          client.timedOut();
      return ControlCheck{silent ? ControlCheck::NotAnswering : ControlCheck::NoControlPoint, e.what()};
    } catch (const std::exception& e) {
      // Named by throwNamed: a reply that did not come within the limit,
      // or one cut off or not HTTP.
      return ControlCheck{client.timedOut() ? ControlCheck::NotAnswering : ControlCheck::NoControlPoint, e.what()};
    }
  } catch (const std::exception& e) {
    return ControlCheck{ControlCheck::NoControlPoint, e.what()};
  }
}

template <class Transport>
bool BasicContentDirectoryClient<Transport>::checkControlUrl(const ControlUrl& url) {
  return checkControlUrl(url.url);
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::setControlUrl(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_address = address;
}

template <class Transport>
std::string BasicContentDirectoryClient<Transport>::address() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_address;
}

template <class Transport>
const std::string& BasicContentDirectoryClient<Transport>::discoveryRequest() const {
  return m_discovery->request();
}

template <class Transport>
halvio::HttpOptions BasicContentDirectoryClient<Transport>::optionsUntil(Clock::time_point end) const {
  const std::chrono::milliseconds limit = exchangeLimit();
  halvio::HttpOptions options;
  // A silent server fails at the exchange's limit, as one that trickles
  // does, and is named by it (the HTTP client's own 15 s would end it
  // earlier under a longer limit, which the failure would then misname).
  options.timeout = limit;
  options.exchangeLimit = limit;
  if (end != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    // Past the end: the least limit there is, so that the request fails as
    // one that got no answer.
    options.exchangeLimit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  return options;
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::browse(const std::string& controlUrl, Item& object,
                                                    ItemList* children, std::uint64_t startingIndex,
                                                    std::uint64_t requestedCount, Clock::time_point end) {
  withRuntimeErrors([&] {
    if (children && object.incomplete) browseOnce(controlUrl, object, nullptr, 0, 0, end);
    browseOnce(controlUrl, object, children, startingIndex, requestedCount, end);
  });
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::browseOnce(const std::string& controlUrl, Item& object,
                                                        ItemList* children, std::uint64_t startingIndex,
                                                        std::uint64_t requestedCount, Clock::time_point end) {
  halvio::HttpOptions options = optionsUntil(end);
  options.maxBodyBytes = kMaxBrowseReplyBytes;
  // Named as a whole budget: "did not answer within" the caller's limit.
  const std::chrono::milliseconds budget =
      end == Clock::time_point::max() ? options.exchangeLimit : exchangeLimit();
  typename Transport::Client client(0, options);
  if (end != Clock::time_point::max() && Clock::now() >= end) {
    // The caller's budget is spent: nothing is sent.
    std::string path;
    unsigned port = 0;
    bool tls = false;
    halvio::http_detail::splitUrl(controlUrl, client.host, port, path, tls);
    client.port = port;
    throw typename Transport::Error(mediaServerName(client) + " did not answer within " +
                                    halvio::secondsText(budget) + " s");
  }
  client.headers["SOAPACTION"] = kBrowseSoapAction;
  const std::string body = browseRequestBody(object.id, children != nullptr, startingIndex, requestedCount);
  client.body.assign(body.begin(), body.end());
  std::vector<char> reply;
  int status = -1;
  try {
    client.request(controlUrl);
    status = client.response.readStatusCode();
    if (status == 200) reply.swap(client.response.readBody());
  } catch (const typename Transport::Error&) {
    throwNamed<Transport>(client, budget, kMaxBrowseReplyBytes);
  } catch (const std::system_error&) {
    throwNamed<Transport>(client, budget, kMaxBrowseReplyBytes);
  }
  if (status != 200) throw typename Transport::Error(reasonPhrase(client.response.statusMessage));
  std::string didl;
  if (!browseResultText(std::string(reply.begin(), reply.end()), didl)) return;
  if (children) {
    appendDidlObjects(didl, *children);
  } else {
    updateFromDidl(didl, object);
  }
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::download(const std::string& resourceUrl,
                                                      std::vector<char>& bytes, std::size_t maxBytes) {
  withRuntimeErrors([&] { downloadOnce(resourceUrl, bytes, maxBytes); });
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::downloadOnce(const std::string& resourceUrl,
                                                          std::vector<char>& bytes, std::size_t maxBytes) {
  const std::string url = replaceHostAddress(resourceUrl, address());
  halvio::HttpOptions options = optionsUntil(Clock::time_point::max());
  options.maxBodyBytes = maxBytes < kMaxResourceBytes ? maxBytes : kMaxResourceBytes;
  typename Transport::Client client(1, options);
  int status = -1;
  try {
    client.request(url);
    status = client.response.readStatusCode();
    if (status == 200) bytes = std::move(client.response.readBody());
  } catch (const typename Transport::Error&) {
    throwNamed<Transport>(client, options.exchangeLimit, options.maxBodyBytes);
  } catch (const std::system_error&) {
    throwNamed<Transport>(client, options.exchangeLimit, options.maxBodyBytes);
  }
  if (status != 200) throw typename Transport::Error(reasonPhrase(client.response.statusMessage));
}

}  // namespace detail
}  // namespace UPnP
