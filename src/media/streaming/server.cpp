#include "media/streaming/server.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/log.h"

namespace http {
namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void throwIf(const boost::system::error_code& error, const char* step) {
  if (error) throw boost::system::system_error(error, step);
}

// A program this process starts must not inherit the server's sockets: a
// listening socket held by a child keeps the port open (players connect and
// hang) after the server has closed it, and the next run cannot bind.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The process (EMFILE) or the system (ENFILE) has no descriptor left.
bool outOfDescriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system;
}

// Numeric addresses are parsed directly: the resolver's address-configuration
// filter refuses even "127.0.0.1" where only loopback is up.
tcp::endpoint resolveEndpoint(asio::io_context& io, const std::string& address, const std::string& port) {
  boost::system::error_code error;
  const asio::ip::address numeric = asio::ip::make_address(address, error);
  if (!error && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5) {
    const unsigned long value = std::stoul(port);
    if (value <= 65535) return tcp::endpoint(numeric, static_cast<unsigned short>(value));
  }
  tcp::resolver resolver(io);
  const tcp::resolver::results_type results = resolver.resolve(address, port, error);
  throwIf(error, "resolve");
  if (results.empty()) throw boost::system::system_error(asio::error::host_not_found, "resolve");
  return results.begin()->endpoint();
}

}  // namespace

server::server(const std::string& address, const std::string& port, const std::string& token, file_lookup lookup,
               server_limits limits)
    : connection_manager_(token, std::move(lookup), limits),
      acceptTimer_(io_service_),
      endpoint_(resolveEndpoint(io_service_, address, port)) {}

server::~server() {
  std::unique_lock<std::mutex> lock(lifecycleMutex_);
  if (serviceThread_.joinable()) {
    if (!stopRequested_) postStop();
    serviceThread_.join();
  }
  lock.unlock();
  connection_manager_.waitForReaders();
}

void server::run() { run({endpoint_.port()}); }

void server::run(const std::vector<unsigned short>& ports, std::vector<unsigned short>* taken) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (taken) taken->clear();
  if (ports.empty()) throw std::logic_error("no port to listen on");
  if (serviceThread_.joinable()) {
    if (!stopRequested_) throw std::logic_error("!running()");
    serviceThread_.join();  // the previous run's thread ends right after its stop handler
  }
  stopRequested_ = false;
  io_service_.restart();

  std::unique_ptr<tcp::acceptor> acceptor;
  for (std::size_t i = 0;; ++i) {
    try {
      acceptor = listenOn(tcp::endpoint(endpoint_.address(), ports[i]));
      break;
    } catch (const boost::system::system_error& e) {
      // Another program (a second user's player, another halvio-core) holds
      // the port: the next one is tried, the addresses carry the port taken.
      const bool inUse = e.code() == boost::system::errc::address_in_use;
      if (inUse && taken) taken->push_back(ports[i]);
      if (!inUse || i + 1 == ports.size()) throw;
      HALVIO_LOG("Streaming server: port " << ports[i] << " is in use; trying "
                                           << (ports[i + 1] == 0 ? std::string("any free port")
                                                                 : "port " + std::to_string(ports[i + 1])));
    }
  }
  boost::system::error_code error;
  port_ = acceptor->local_endpoint(error).port();
  acceptor_ = std::move(acceptor);
  acceptBackoff_ = std::chrono::milliseconds(0);

  work_.emplace(io_service_.get_executor());
  startAccept();
  running_ = true;
  try {
    serviceThread_ = std::thread([this] { serve(); });
  } catch (...) {
    running_ = false;
    work_.reset();
    acceptor_.reset();  // cancels the pending accept; its handler finds the next run's acceptor and returns
    new_connection_.reset();
    throw;
  }
}

std::unique_ptr<tcp::acceptor> server::listenOn(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_unique<tcp::acceptor>(io_service_);
  boost::system::error_code error;
  acceptor->open(endpoint.protocol(), error);
  throwIf(error, "open");
  closeOnExec(acceptor->native_handle());
  acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  throwIf(error, "set_option");
  acceptor->bind(endpoint, error);
  throwIf(error, "bind");
  acceptor->listen(128, error);
  throwIf(error, "listen");
  return acceptor;
}

bool server::running() const { return running_ && !stopRequested_; }

void server::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!serviceThread_.joinable() || stopRequested_) return;
  postStop();
}

void server::postStop() {
  stopRequested_ = true;
  // The acceptor and the connection set belong to the service thread: they
  // are closed there, between two handlers, never under a running one.
  asio::post(io_service_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    acceptTimer_.cancel();
    connection_manager_.stop_all();
    work_.reset();
    io_service_.stop();
  });
}

void server::serve() {
  for (;;) {
    try {
      io_service_.run();
      break;
    } catch (const std::exception& e) {
      // Handlers do not throw; should one, the others must still be served.
      HALVIO_LOG("Streaming server: handler failed: " << halvio::quotedForLog(e.what()));
    }
  }
  // Completions that were queued when the service stopped (cancelled reads
  // and writes, the cancelled accept, readers' wake-ups) run now, against the
  // closed acceptor and stopped connections, so that none is left to run in
  // the next run.
  try {
    io_service_.restart();
    io_service_.poll();
  } catch (const std::exception& e) {
    HALVIO_LOG("Streaming server: handler failed: " << halvio::quotedForLog(e.what()));
  }
  acceptor_.reset();
  new_connection_.reset();
  running_ = false;
}

void server::startAccept() {
  new_connection_ = std::make_shared<connection>(io_service_, connection_manager_, nextSequence_++);
  acceptor_->async_accept(new_connection_->socket(),
                          [this, accepted = new_connection_](const boost::system::error_code& error) {
                            handleAccept(accepted, error);
                          });
}

void server::handleAccept(const connection_ptr& accepted, const boost::system::error_code& error) {
  if (!acceptor_ || !acceptor_->is_open()) return;
  if (error == asio::error::operation_aborted) return;
  if (error) {
    ++acceptFailures_;
    // Out of descriptors: those held by connections that have not shown the
    // token yet must not keep a player out. The oldest of them makes room,
    // and the accept is tried again at once.
    if (outOfDescriptors(error) && connection_manager_.evictOldest()) {
      startAccept();
      return;
    }
    // The connection waits in the backlog; trying again at once would fail
    // the same way for as long as the cause lasts.
    if (acceptBackoff_.count() == 0) HALVIO_LOG("Streaming server: accept failed: " << error.message());
    acceptLater();
    return;
  }
  acceptBackoff_ = std::chrono::milliseconds(0);
  closeOnExec(accepted->socket().native_handle());
  connection_manager_.start(accepted);
  startAccept();
}

void server::acceptLater() {
  const server_limits& limits = connection_manager_.limits();
  acceptBackoff_ = acceptBackoff_.count() == 0 ? limits.acceptBackoff
                                               : std::min(acceptBackoff_ * 2, limits.maxAcceptBackoff);
  acceptTimer_.expires_after(acceptBackoff_);
  acceptTimer_.async_wait([this](const boost::system::error_code& error) {
    if (error || !acceptor_ || !acceptor_->is_open()) return;
    startAccept();
  });
}

}  // namespace server
}  // namespace http
