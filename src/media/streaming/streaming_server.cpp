#include "media/streaming/streaming_server.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "media/streaming/server.h"
#include "platform/url.h"

namespace {

std::string randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for the streaming token");
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

}  // namespace

StreamingServer& StreamingServer::instance() {
  // A constructor that throws leaves the static unmade: the next call retries.
  static StreamingServer facade;
  return facade;
}

StreamingServer::StreamingServer()
    : token_(randomToken()),
      server_(std::make_shared<http::server::server>(kAddress, kPort,
                                                     [this](const std::string& path) { return sourceUrl(path); })) {}

StreamingServer::~StreamingServer() {
  // First, while the registry its connections look into still exists: stops
  // the server and waits for its service and reader threads.
  server_.reset();
}

std::string StreamingServer::streamableUrl(const std::string& smbUrl) {
  start();
  const std::size_t slash = smbUrl.rfind('/');
  const std::string name = Url::decode(slash == std::string::npos ? smbUrl : smbUrl.substr(slash + 1));

  std::lock_guard<std::mutex> lock(registryMutex_);
  const auto known = bySource_.find(smbUrl);
  if (known != bySource_.end()) return known->second.localUrl;
  const std::string key = token_ + "/" + std::to_string(nextKey_++) + "/";
  Registration registration;
  registration.path = key + name;
  // Every byte but the unreserved ones encoded, '+' included: the request
  // decoder reads a raw '+' as a space.
  registration.localUrl = std::string("http://") + kAddress + ":" + kPort + "/" + key + Url::encode(name);
  registry_[registration.path] = smbUrl;
  const std::string localUrl = registration.localUrl;
  bySource_.emplace(smbUrl, std::move(registration));
  return localUrl;
}

std::string StreamingServer::sourceUrl(const std::string& path) const {
  std::lock_guard<std::mutex> lock(registryMutex_);
  const auto found = registry_.find(path);
  return found == registry_.end() ? std::string() : found->second;
}

void StreamingServer::start() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!server_->running()) server_->run();
}

void StreamingServer::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  server_->stop();
}

bool StreamingServer::serving() const { return server_->serving(); }

std::size_t StreamingServer::readersRunning() const { return server_->readers(); }
