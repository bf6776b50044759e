#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace http {
namespace server {
class server;
}
}  // namespace http

// The process-wide streaming server: gives each smb URL of a device's file a
// local http address on 127.0.0.1:8787 that any player can open, and serves
// the file's bytes (with ranges) over SMB while the player reads them.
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
// The registry of addresses only grows: it survives stop(), and an address
// handed out once works again after the next start.
//
// Thread-safe: every operation may be called from any thread but the server's
// own service thread.
class StreamingServer {
 public:
  static constexpr const char* kAddress = "127.0.0.1";
  static constexpr const char* kPort = "8787";

  // The facade, made on first use. A failure to set it up throws out of this
  // call and the next call tries again.
  static StreamingServer& instance();

  // Starts the server when it does not run, registers the file and returns
  // its local address. The same smb URL always gets the same address. Throws
  // the server's system error when it cannot listen (nothing is registered
  // then; the next call tries again).
  std::string streamableUrl(const std::string& smbUrl);

  // The smb URL registered for a request path (decoded, without its leading
  // slash), or an empty text.
  std::string sourceUrl(const std::string& path) const;

  // Runs the server unless it runs. After stop(), waits for the previous
  // service thread and runs it again.
  void start();
  // Closes the listening socket and every connection; readers end within a
  // moment and close their files. Returns without waiting.
  void stop();

  // Whether the server still runs or, after stop(), still closes its
  // listening socket and connections.
  bool serving() const;

  // Reader threads of streamed requests still running (for diagnostics).
  std::size_t readersRunning() const;

 private:
  StreamingServer();
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  struct Registration {
    std::string path;      // registry key: "<token>/<key>/<decoded name>"
    std::string localUrl;  // the address handed out
  };

  const std::string token_;
  std::shared_ptr<http::server::server> server_;
  std::mutex lifecycleMutex_;  // start and stop

  mutable std::mutex registryMutex_;
  std::map<std::string, std::string> registry_;  // request path -> smb URL
  std::map<std::string, Registration> bySource_;  // smb URL -> its registration
  unsigned long nextKey_ = 1;
};
