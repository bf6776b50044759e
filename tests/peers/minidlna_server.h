#pragma once

// A real minidlna media server for tests, on port 8200 of the test process's
// private network namespace, over a media folder the test fills.
//
//   MinidlnaServer server;
//   writeFile(server.mediaDir() + "/a.jpg", jpegBytes);
//   server.start();             // returns once the first scan has finished
//   client.browse(server.controlUrl(), root, &children);
//
// The server runs in the foreground (-S) as a child of the test process with a
// configuration, database and log of its own in a temporary folder, removed
// afterwards. stop() (and the destructor) end it by its process id, and a
// scanner it forked and that still runs by that one's id. One instance per
// test process: the port is fixed. Not thread-safe: use it from one thread.

#include <chrono>
#include <memory>
#include <string>

#include "peers/temp_dir.h"

namespace halvio::test {

class ChildProcess;

class MinidlnaServer {
 public:
  static constexpr unsigned kPort = 8200;

  MinidlnaServer();
  ~MinidlnaServer();
  MinidlnaServer(const MinidlnaServer&) = delete;
  MinidlnaServer& operator=(const MinidlnaServer&) = delete;

  // The folder the server indexes; fill it before start().
  const std::string& mediaDir() const { return m_mediaDir; }

  // Writes the configuration, starts minidlnad and waits until its scan of
  // mediaDir() has finished. Throws std::runtime_error when the program is
  // missing, exits early or does not finish its scan within timeout (it is
  // stopped again then); the server's log is part of the message.
  void start(std::chrono::seconds timeout = std::chrono::seconds(30));

  // Ends the server and reaps it (a frozen one is thawed first). Idempotent;
  // never throws.
  void stop();

  // Freezes the running server (SIGSTOP): the system still accepts its
  // connections, and nothing answers them, as a server that hangs. thaw()
  // lets it go on (SIGCONT). Nothing when it does not run.
  void freeze();
  void thaw();

  bool running() const;
  int pid() const;

  // The ContentDirectory control URL as the core writes it: host, ":8200",
  // "/ctl/ContentDir", without a scheme.
  std::string controlUrl(const std::string& host = "127.0.0.1") const;

  // The server's log so far (for failure messages).
  std::string log() const;

 private:
  bool scanFinished() const;

  TempDir m_root;
  std::string m_mediaDir;
  std::string m_dbDir;
  std::unique_ptr<ChildProcess> m_process;
};

}  // namespace halvio::test
