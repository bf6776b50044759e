#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/streaming/connection.h"
#include "media/streaming/connection_manager.h"

namespace http {
namespace server {

// The HTTP server behind the streaming facade: one listening socket, one
// service thread that runs every completion of the server and its
// connections, one at a time.
//
// Bounded by its limits (server_limits): connections open at once, requests
// streamed at once, the time a request head may take, the time a player may
// take no byte of a reply. Connections still reading their head make room for
// new ones (the oldest goes), and a player that takes nothing gives up its
// place to a new request, so neither half-sent heads nor paused players keep
// a player out. An accept that fails for want of descriptors first closes the
// oldest connection still reading its head (or only lingering) and tries
// again at once. Otherwise a failed accept is tried again only
// after a pause that grows while accepts keep failing, so the service thread
// never spins on it.
//
// Lifecycle: run() binds, listens and starts the service thread; stop() asks
// it to end (acceptor closed, every connection stopped, I/O service stopped,
// all inside one handler on the service thread) without waiting; the service
// thread then destroys the acceptor and clears the running state. A later
// run() waits for the previous service thread, resets the I/O service and
// starts again. The destructor stops, waits for the service thread and for
// every reader thread, so nothing of the server is used after it is gone.
//
// run(), stop(), running() and the destructor may be called from any thread
// except the service thread; they are serialised by lifecycleMutex_.
class server {
 public:
  // Parses a numeric address (or resolves a name) and the port ("0": any free
  // port, see port()) run() listens on. Opens nothing. A name that does not resolve throws the
  // resolver's system error. Every request path must begin with "/<token>/";
  // lookup maps the rest of it to a file.
  server(const std::string& address, const std::string& port, const std::string& token, file_lookup lookup,
         server_limits limits = server_limits());
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds and listens (backlog 128, address reuse on) and starts accepting on
  // a new service thread. Throws boost::system::system_error named after the
  // step that failed ("open", "set_option", "bind", "listen") and then stays
  // not running; std::logic_error when the server already runs.
  void run();
  // The same on the first of ports (0: any free port) that is not in use:
  // a port another socket holds ("bind": address in use) passes to the next;
  // any other failure, or the last port's, is thrown as run() throws it.
  // taken (optional) receives the ports found in use on the way.
  void run(const std::vector<unsigned short>& ports, std::vector<unsigned short>* taken = nullptr);
  // Running and not asked to stop.
  bool running() const;
  // Asks the service thread to end; returns at once. Nothing when not running.
  void stop();

  // Whether the service thread runs: true from run() until, after a stop,
  // it has closed the acceptor and every connection.
  bool serving() const { return running_; }
  // Reader threads still running (for diagnostics).
  std::size_t readers() const { return connection_manager_.readers(); }
  // Connections open (for diagnostics).
  std::size_t connections() const { return connection_manager_.connections(); }
  // Called on the service thread each time a reply's write has waited
  // server_limits::stalledWriter for its player (for diagnostics and tests).
  // Set before run().
  void onWriterStalled(std::function<void()> observer) { connection_manager_.onWriterStalled(std::move(observer)); }
  // Accepts that failed since the server was made (for diagnostics).
  std::size_t acceptFailures() const { return acceptFailures_; }
  // The port listened on by the last run(), 0 before.
  unsigned short port() const { return port_; }

 private:
  // A new acceptor bound to endpoint and listening; throws as run() does.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listenOn(const boost::asio::ip::tcp::endpoint& endpoint);
  void startAccept();
  void handleAccept(const connection_ptr& accepted, const boost::system::error_code& error);
  void acceptLater();
  // Posts the handler that ends the service thread; lifecycleMutex_ held.
  void postStop();
  void serve();

  boost::asio::io_context io_service_;  // first: destroyed after everything that uses it
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  connection_manager connection_manager_;
  connection_ptr new_connection_;
  uint64_t nextSequence_ = 0;
  boost::asio::steady_timer acceptTimer_;      // the pause after a failed accept
  std::chrono::milliseconds acceptBackoff_{0};  // the next pause; 0 after a success
  std::atomic<std::size_t> acceptFailures_{0};
  std::atomic<unsigned short> port_{0};
  std::atomic<bool> running_{false};       // cleared by the service thread as it ends
  std::atomic<bool> stopRequested_{false};
  boost::asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex lifecycleMutex_;
  std::thread serviceThread_;
};

}  // namespace server
}  // namespace http
