#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "media/streaming/stream_file.h"

namespace http {
namespace server {

class connection;
using connection_ptr = std::shared_ptr<connection>;

// What one server allows its players, and how long it waits for them.
struct server_limits {
  // Connections open at once. A new one beyond closes the oldest that is
  // still reading its head (whoever sent part of a head and stopped must not
  // keep out a player whose request arrives whole) or only lingers after its
  // reply; when every one is serving a player, the new one is closed at once.
  std::size_t maxConnections = 64;
  // Requests streamed at once (a place each, with a reader thread). A whole
  // request beyond takes the place of the writer whose player has taken no
  // byte for the longest time, once that is at least stalledWriter; when
  // there is none, it gets 503.
  std::size_t maxReaders = 16;
  // From the accept to the end of the request head.
  std::chrono::milliseconds headTimeout{10000};
  // A streamed reply whose player takes no byte (a paused player) keeps its
  // connection and its place for as long as the player stays connected,
  // while no other request needs the place. One that has taken nothing for
  // stalledWriter gives its place (the connection is reset) to a new request
  // when every place is taken, the one stalled longest first: a player that
  // plays takes bytes every moment, so only a paused or vanished one waits
  // that long, and a player that plays on after losing its place asks again
  // with a range. A vanished player is let go by the system once its
  // retransmissions fail. A reply that holds no place (an error reply) is
  // cut off when its player takes no byte of it for sendTimeout.
  std::chrono::milliseconds stalledWriter{5000};
  std::chrono::milliseconds sendTimeout{60000};
  // After the reply: how long, and how many bytes, the connection reads and
  // drops what the player still sends before it closes.
  std::chrono::milliseconds lingerTimeout{2000};
  std::size_t maxLingerBytes = 65536;
  // After a failed accept (descriptors exhausted...), the wait before the
  // next try: doubled after each failure in a row, up to the second figure.
  std::chrono::milliseconds acceptBackoff{50};
  std::chrono::milliseconds maxAcceptBackoff{1000};
};

// The live connections of one server, what their requests share (the token,
// the lookup, the limits), and the count of their reader threads.
//
// The set is used only on the server's service thread: start, stop and
// stop_all run inside its handlers. A connection stays alive at least while it
// is in the set. The counts are thread-safe: reader threads leave theirs as
// the last thing they do, so a server that waits for it to reach 0 may then
// destroy what those threads used.
class connection_manager {
 public:
  // token: the first segment every request path must carry ("" accepts any
  // path).
  connection_manager(std::string token, file_lookup lookup, server_limits limits);
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Adds the connection to the set and starts it (it reads its request),
  // making room first when the set is full; false when there was none (the
  // connection is closed).
  bool start(connection_ptr c);
  // Closes the oldest connection that may make room for a new one (see
  // server_limits::maxConnections); false when every one serves a player.
  bool evictOldest();
  // Removes it from the set and stops it (closes its socket, ends its reader);
  // reset: the system drops what it still holds for the player and resets
  // the connection.
  void stop(connection_ptr c, bool reset = false);
  // Resets every connection of the set and empties it.
  void stop_all();
  std::size_t connections() const { return count_; }

  // Whether the decoded request path begins with "/<token>/" (compared in
  // constant time); rest receives what follows.
  bool tokenMatches(const std::string& path, std::string& rest) const;
  stream_file_ptr find(const std::string& path) const { return lookup_ ? lookup_(path) : nullptr; }
  const server_limits& limits() const { return limits_; }

  // Places of streamed requests (service thread): taken before a request's
  // reader starts, making room first from a stalled writer (see
  // server_limits::maxReaders); false when there is none. Left when the
  // connection's reply ends or it stops, whether or not its thread has ended.
  bool takePlace();
  void leavePlace();
  std::size_t places() const { return places_; }

  // Called on the service thread each time a writer has waited stalledWriter
  // for its player to take a byte (for diagnostics and tests). Set before the
  // server runs.
  void onWriterStalled(std::function<void()> observer) { stalledObserver_ = std::move(observer); }
  void writerStalled() const;

  // Reader threads: entered before a thread is made (false when twice the
  // places already run: the threads of writers that lost their place end
  // within their current read of the device), left when it ends (or could
  // not be made).
  bool tryEnterReader();
  void readerLeft();
  std::size_t readers() const;
  // Waits until no reader thread runs.
  void waitForReaders();

 private:
  // The connection that has had a place longest without its player taking
  // a byte, stalled at least stalledWriter; null when none.
  connection_ptr mostStalledWriter() const;

  std::set<connection_ptr> connections_;
  std::atomic<std::size_t> count_{0};
  std::size_t places_ = 0;  // service thread
  std::function<void()> stalledObserver_;
  const std::string prefix_;  // "/<token>/"
  file_lookup lookup_;
  const server_limits limits_;

  mutable std::mutex readersMutex_;
  std::condition_variable readersGone_;
  std::size_t readers_ = 0;
  bool refusing_ = false;  // the last request found no place (service thread)
};

}  // namespace server
}  // namespace http
