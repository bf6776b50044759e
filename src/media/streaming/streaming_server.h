#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "media/streaming/session_closer.h"
#include "media/streaming/stream_registry.h"

namespace http {
namespace server {
class server;
}
}  // namespace http

// The process-wide streaming server: gives each smb URL of a device's file a
// local http address on 127.0.0.1 that any player can open, and serves the
// file's bytes (with ranges) over SMB while the player reads them.
//
// It listens on port 8787 (kPort), or, where another program holds that
// port (a second user's application or halvio-core on the same computer),
// on any free port of 127.0.0.1: every address is made for its file when
// asked for and carries the port the server listens on. A start after
// stop() takes 8787 when it is free again, else the previous run's port,
// so that the addresses handed out before work again where they can.
//
// Local addresses look like
//   http://127.0.0.1:8787/<token>/<key>/<name>
// where <token> is 128 random bits made once per process, so that another
// local process cannot fetch registered files by guessing names; <key> is a
// number unique to the smb URL, so two files of the same name in different
// folders never share an address; <name> is the file's name (percent-encoded),
// kept last so that its extension gives the reply's MIME type. A request
// without the token, or for an address never handed out, is answered 404.
//
// The registry of addresses survives stop(): an address handed out works
// again after the next start. It is bounded: an address no player has used
// (and that was not handed out again) for kUnusedLifetime is dropped, and of
// more than kMaxRegistered the least recently used goes; a dropped address
// answers 404, and the same file registered again gets a new one.
//
// The requests for one file share one SMB session with the file open: the
// first request opens it, a seek or a second player finds it open, and it is
// closed once no request has used it for kSessionIdle, or when the server
// stops (see smb_stream_file).
//
// Thread-safe: every operation may be called from any thread but the server's
// own service thread.
class StreamingServer {
 public:
  static constexpr const char* kAddress = "127.0.0.1";
  static constexpr const char* kPort = "8787";  // the port tried first
  static constexpr unsigned short kPortNumber = 8787;
  static constexpr std::size_t kMaxRegistered = 1000;
  static constexpr std::chrono::hours kUnusedLifetime{24};
  static constexpr std::chrono::seconds kSessionIdle{15};

  // The facade, made on first use. A failure to set it up throws out of this
  // call and the next call tries again.
  static StreamingServer& instance();

  // Starts the server when it does not run, registers the file and returns
  // its local address. The same smb URL always gets the same address. Throws
  // the server's system error when it cannot listen (nothing is registered
  // then; the next call tries again).
  std::string streamableUrl(const std::string& smbUrl);

  // The limit of each wait on the device (connect, each reply, each write)
  // of the files registered from now on: a device that freezes fails the
  // stream after it. 0 (the default) keeps the SMB client's own 15 s.
  // halvio-core sets its --timeout.
  void setDeviceLimit(std::chrono::milliseconds limit) { deviceLimit_.store(limit); }

  // Whether a start may listen on another port (the previous run's, any
  // free one) when port 8787 is in use; true by default. Without it such a
  // start fails.
  void setOtherPortWhenTaken(bool other) { otherPort_.store(other); }
  // The port the server listens on, or listened on last; 0 before the first
  // start.
  unsigned short port() const { return port_.load(); }

  // What a failure of streamableUrl() or start() means, naming the address
  // the server could not listen on: "open: Too many open files (the
  // streaming server cannot listen on 127.0.0.1:8787)", or "bind: Address
  // already in use (the streaming server cannot listen on 127.0.0.1: port
  // 8787 is in use by another program, and no other port was free)".
  static std::string failureText(const std::exception& e);

  // The smb URL registered for a request path (decoded, without its leading
  // slash: "<token>/<key>/<name>"), or an empty text.
  std::string sourceUrl(const std::string& path) const;

  // Runs the server unless it runs. After stop(), waits for the previous
  // service thread and runs it again. Throws ListenFailure when it cannot
  // listen.
  void start();

  // The server could not listen: the system's error of the last step tried
  // ("bind", "open", ...), the ports found in use on the way, and whether
  // any free port was tried after them.
  class ListenFailure : public boost::system::system_error {
   public:
    ListenFailure(const boost::system::system_error& cause, std::vector<unsigned short> taken, bool anyTried);
    const std::vector<unsigned short>& taken() const { return taken_; }
    bool anyTried() const { return anyTried_; }

   private:
    std::vector<unsigned short> taken_;
    bool anyTried_;
  };
  // Closes the listening socket and every connection; readers end within a
  // moment, and the files' sessions close once their readers have ended.
  // Returns without waiting.
  void stop();

  // Whether the server still runs or, after stop(), still closes its
  // listening socket and connections.
  bool serving() const;

  // Reader threads of streamed requests still running (for diagnostics).
  std::size_t readersRunning() const;
  // Players' connections open (for diagnostics).
  std::size_t connectionsOpen() const;
  // Files whose SMB session is open (for diagnostics).
  std::size_t sessionsOpen() const;
  // Addresses registered (for diagnostics).
  std::size_t registered() const;
  // Accepts of players' connections that failed (for diagnostics).
  std::size_t acceptFailures() const;

 private:
  StreamingServer();
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  http::server::stream_file_ptr find(const std::string& path);

  std::atomic<std::chrono::milliseconds> deviceLimit_{std::chrono::milliseconds(0)};
  std::atomic<bool> otherPort_{true};
  std::atomic<unsigned short> port_{0};
  const std::string token_;
  http::server::session_closer closer_;
  mutable std::mutex registryMutex_;
  http::server::stream_registry registry_;  // paths "<key>/<decoded name>"
  std::shared_ptr<http::server::server> server_;
  std::mutex lifecycleMutex_;  // start and stop
};
