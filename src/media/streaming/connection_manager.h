#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace http {
namespace server {

class connection;
using connection_ptr = std::shared_ptr<connection>;

// Maps a request path (decoded, without its leading slash) to the smb URL it
// stands for; an empty text when the path is unknown. Called on the service
// thread; must be thread-safe against whoever registers paths.
using source_lookup = std::function<std::string(const std::string& path)>;

// The live connections of one server, and the count of their reader threads.
//
// The set is used only on the server's service thread: start, stop and
// stop_all run inside its handlers. A connection stays alive at least while it
// is in the set. The reader count is thread-safe: reader threads leave it as
// the last thing they do, so a server that waits for the count to reach 0 may
// then destroy what those threads used.
class connection_manager {
 public:
  explicit connection_manager(source_lookup lookup) : lookup_(std::move(lookup)) {}
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection to the set and starts it (it reads its request).
  void start(connection_ptr c);
  // Removes it from the set and stops it (closes its socket, ends its reader).
  void stop(connection_ptr c);
  // Stops every connection of the set and empties it.
  void stop_all();

  std::string sourceUrl(const std::string& path) const { return lookup_ ? lookup_(path) : std::string(); }

  // Reader threads: entered before a thread is made, left when it ends (or
  // could not be made).
  void readerEntered();
  void readerLeft();
  std::size_t readers() const;
  // Waits until no reader thread runs.
  void waitForReaders();

 private:
  std::set<connection_ptr> connections_;
  source_lookup lookup_;

  mutable std::mutex readersMutex_;
  std::condition_variable readersGone_;
  std::size_t readers_ = 0;
};

}  // namespace server
}  // namespace http
