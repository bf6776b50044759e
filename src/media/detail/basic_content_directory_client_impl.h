#pragma once
// Template bodies of BasicContentDirectoryClient; included only by the .cpp
// file that instantiates a variant.

#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "cloud/http_options.h"
#include "media/browse_request.h"
#include "media/detail/basic_content_directory_client.h"
#include "media/didl_parser.h"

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

template <class Transport>
BasicContentDirectoryClient<Transport>::BasicContentDirectoryClient(const char* address)
    : m_address(address ? address : ""), m_discovery(new typename Transport::Discovery()) {}

template <class Transport>
BasicContentDirectoryClient<Transport>::~BasicContentDirectoryClient() = default;

template <class Transport>
bool BasicContentDirectoryClient<Transport>::checkControlUrl(const std::string& url) {
  try {
    typename Transport::Client client(0);
    client.request(url);
    return client.response.readStatusCode() == 400;
  } catch (const std::exception&) {
    return false;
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
void BasicContentDirectoryClient<Transport>::browse(const std::string& controlUrl, Item& object,
                                                    ItemList* children, std::uint64_t startingIndex,
                                                    std::uint64_t requestedCount) {
  withRuntimeErrors([&] {
    if (children && object.incomplete) browseOnce(controlUrl, object, nullptr, 0, 0);
    browseOnce(controlUrl, object, children, startingIndex, requestedCount);
  });
}

template <class Transport>
void BasicContentDirectoryClient<Transport>::browseOnce(const std::string& controlUrl, Item& object,
                                                        ItemList* children, std::uint64_t startingIndex,
                                                        std::uint64_t requestedCount) {
  halvio::HttpOptions options;
  options.maxBodyBytes = kMaxBrowseReplyBytes;
  typename Transport::Client client(0, options);
  client.headers["SOAPACTION"] = kBrowseSoapAction;
  const std::string body = browseRequestBody(object.id, children != nullptr, startingIndex, requestedCount);
  client.body.assign(body.begin(), body.end());
  client.request(controlUrl);
  if (client.response.readStatusCode() != 200) {
    throw typename Transport::Error(reasonPhrase(client.response.statusMessage));
  }
  const std::vector<char>& reply = client.response.readBody();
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
  halvio::HttpOptions options;
  options.maxBodyBytes = maxBytes < kMaxResourceBytes ? maxBytes : kMaxResourceBytes;
  typename Transport::Client client(1, options);
  client.request(url);
  if (client.response.readStatusCode() != 200) {
    throw typename Transport::Error(reasonPhrase(client.response.statusMessage));
  }
  bytes = std::move(client.response.readBody());
}

}  // namespace detail
}  // namespace UPnP
