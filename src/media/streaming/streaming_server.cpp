/*
 * Joins the http server, the registry of addresses and the closer of SMB sessions behind one
 * object. Asking for an address starts the server if need be, registers the file and builds the
 * URL from the token, the key and the port in use; a request comes back through find(), which
 * looks the path up in the same registry. One mutex guards the registry, another puts start and
 * stop in sequence. The rest turns a failure to listen into a readable text.
 */
#include "media/streaming/streaming_server.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "media/streaming/server.h"
#include "media/streaming/smb_stream_file.h"
#include "platform/url.h"

namespace {

std::string randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for the streaming token");
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    // High half of the byte first: 0xA7 gives "a7", so 16 bytes make 32 digits.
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
      closer_(kSessionIdle),
      registry_(kMaxRegistered, kUnusedLifetime,
                [this](const std::string& smbUrl) -> http::server::stream_file_ptr {
                  // The limit is read when the file object is made, so a later setDeviceLimit()
                  // leaves files already registered as they are. The file object is given closer_,
                  // which is declared before registry_ and so outlives it.
                  return std::make_shared<http::server::smb_stream_file>(smbUrl, closer_, deviceLimit_.load());
                }),
      server_(std::make_shared<http::server::server>(kAddress, kPort, token_,
                                                     [this](const std::string& path) { return find(path); })) {}

StreamingServer::~StreamingServer() {
  // First, while the registry its connections look into still exists: stops
  // the server and waits for its service and reader threads.
  server_.reset();
}

std::string StreamingServer::streamableUrl(const std::string& smbUrl) {
  // Has to come before the rest: a failure to listen throws before anything is registered, and
  // port() below needs the port that the start stored.
  start();
  const std::size_t slash = smbUrl.rfind('/');
  const std::string name = Url::decode(slash == std::string::npos ? smbUrl : smbUrl.substr(slash + 1));
  std::string path;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    path = registry_.add(smbUrl, name, http::server::stream_registry::clock::now());
  }
  // "<key>/<name>": every byte of the name but the unreserved ones encoded,
  // '+' included (the request decoder reads a raw '+' as a space).
  const std::string key = path.substr(0, path.find('/'));
  return std::string("http://") + kAddress + ":" + std::to_string(port()) + "/" + token_ + "/" + key + "/" +
         Url::encode(name);
}

namespace {

// "bind" of "bind: Address already in use".
std::string stepOf(const boost::system::system_error& e) {
  // The text is cut at the first ": " because the base class appends the error's message to it
  // again; passing the whole text on would give that message twice.
  const std::string what = e.what();
  const std::size_t colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(0, colon);
}

}  // namespace

StreamingServer::ListenFailure::ListenFailure(const boost::system::system_error& cause,
                                              std::vector<unsigned short> taken, bool anyTried)
    : boost::system::system_error(cause.code(), stepOf(cause)), taken_(std::move(taken)), anyTried_(anyTried) {}

std::string StreamingServer::failureText(const std::exception& e) {
  const auto* failure = dynamic_cast<const ListenFailure*>(&e);
  std::string ports;
  // Port 0 stands for "any free port" and is left out of the text. Taken ports 8787 and 50123 read
  // "ports 8787 and 50123"; a single one reads "port 8787".
  if (failure)
    for (const unsigned short port : failure->taken())
      if (port != 0) ports += (ports.empty() ? "" : " and ") + std::to_string(port);
  // Also taken for any exception that is not a ListenFailure, since ports is then empty; below
  // this point failure is therefore never null.
  if (ports.empty())
    return std::string(e.what()) + " (the streaming server cannot listen on " + kAddress + ":" + kPort + ")";
  return std::string(e.what()) + " (the streaming server cannot listen on " + kAddress + ": port" +
         (ports.find(' ') == std::string::npos ? " " : "s ") + ports + " in use by another program" +
         (failure->anyTried() ? ", and no other port could be had)" : ")");
}

std::string StreamingServer::sourceUrl(const std::string& path) const {
  const std::string prefix = token_ + "/";
  // The slash is part of the prefix, so a longer first segment that merely begins with the token
  // does not match.
  if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
  std::lock_guard<std::mutex> lock(registryMutex_);
  return registry_.smbUrlOf(path.substr(prefix.size()));
}

// Takes the path without the token, "<key>/<name>", as the registry stores it, whereas sourceUrl()
// expects the token in front.
http::server::stream_file_ptr StreamingServer::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  http::server::stream_file_ptr file = registry_.find(path, http::server::stream_registry::clock::now());
  // Only files of a device are served.
  if (file && registry_.smbUrlOf(path).compare(0, 6, "smb://") != 0) return nullptr;
  return file;
}

void StreamingServer::start() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (server_->running()) return;
  // 8787; where another program holds it, the previous run's port (the
  // addresses handed out then carry it), then any free port of the loopback
  // address.
  std::vector<unsigned short> ports{kPortNumber};
  const bool otherPort = otherPort_.load();
  const unsigned short last = port_.load();
  // Avoids trying 8787 twice. With 50123 as the previous port the list is 8787, 50123, 0; on a
  // first start it is 8787, 0.
  if (otherPort && last != 0 && last != kPortNumber) ports.push_back(last);
  if (otherPort) ports.push_back(0);
  std::vector<unsigned short> taken;
  try {
    server_->run(ports, &taken);
  } catch (const boost::system::system_error& e) {
    throw ListenFailure(e, taken, otherPort);
  }
  // Reached only when run() did not throw, so a failed start keeps the previous port for the next
  // attempt.
  port_.store(server_->port());
  closer_.resume();
}

void StreamingServer::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // Under the same mutex as start(), so a closeAll() here cannot fall between another thread's
  // run() and resume().
  server_->stop();
  closer_.closeAll();
}

bool StreamingServer::serving() const { return server_->serving(); }

std::size_t StreamingServer::readersRunning() const { return server_->readers(); }

std::size_t StreamingServer::connectionsOpen() const { return server_->connections(); }

std::size_t StreamingServer::sessionsOpen() const { return closer_.sessionsOpen(); }

std::size_t StreamingServer::registered() const {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return registry_.size();
}

std::size_t StreamingServer::acceptFailures() const { return server_->acceptFailures(); }
