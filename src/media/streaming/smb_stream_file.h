#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/streaming/stream_file.h"

namespace com_tobrant {
class SMBFile;
}

namespace http {
namespace server {

class session_closer;

// One streamed file of a device, with the SMB session and open handle its
// requests share: the first request connects, finds the file and opens it;
// the following ones (a player's seeks, a second player) find it open and
// cost one READ round trip to their first byte. The session_closer closes it
// once no request has used it for a short while.
//
// Requests read in turns: the SMB connection carries one transfer at a time.
// A request keeps READs on their way as long as its player takes the chunks
// (never more than its connection's queue holds); when another request of
// the file waits, the turn passes after kTurnChunks chunks, so two players of
// one file take turns.
//
// A session that fails (the device dropped the connection, a read refused)
// is dropped at once; the request that saw the failure ends, and the next
// read or request connects again. A request's first read on a session it
// found open is tried once more on a new session when it fails (the device
// may have dropped an idle session), so a seek after a device restart is
// served, not cut short.
//
// Thread-safe. Held by shared pointers (the registry, the closer, each
// request's source).
class smb_stream_file : public stream_file, public std::enable_shared_from_this<smb_stream_file> {
 public:
  using clock = std::chrono::steady_clock;
  // Chunks a request reads in one turn while another request waits.
  static constexpr std::size_t kTurnChunks = 6;

  // deviceLimit: the limit of each wait on the device (connect, each reply,
  // each write) for this file's sessions; 0 keeps the SMB client's own.
  smb_stream_file(std::string smbUrl, session_closer& closer,
                  std::chrono::milliseconds deviceLimit = std::chrono::milliseconds(0));
  // Drops a session still open without a word to the device (the process
  // ends; the device drops the session with the connection).
  ~smb_stream_file() override;
  smb_stream_file(const smb_stream_file&) = delete;
  smb_stream_file& operator=(const smb_stream_file&) = delete;

  std::unique_ptr<stream_source> open() override;

  const std::string& smbUrl() const { return smbUrl_; }

  // For the closer. Closes the session (CLOSE sent, connection dropped) when
  // no request uses it and the last one ended at least `idle` ago. True when
  // no session is open afterwards.
  bool closeIfIdle(clock::time_point now, clock::duration idle);
  // When the last request ended, while the session is open and unused.
  std::optional<clock::time_point> idleSince() const;
  bool sessionOpen() const;
  // Drops the session without a word to the device.
  void dropSession();

 private:
  class source;

  // Under ioMutex_.
  void openLocked();
  void closeLocked(bool tellDevice);
  uint64_t readLocked(uint64_t offset, uint64_t length, chunk_queue& queue);
  void release();

  const std::string smbUrl_;
  session_closer& closer_;
  const std::chrono::milliseconds deviceLimit_;

  // Taken in the order asked for, so requests of one file take turns.
  class turn_mutex {
   public:
    void lock();
    void unlock();
    // Whether another thread waits for its turn (holder only).
    bool othersWaiting() const;

   private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // tickets handed out
    uint64_t serving_ = 0;  // the ticket that holds the lock
  };

  turn_mutex ioMutex_;  // every SMB exchange of the session, opening and closing it
  std::unique_ptr<com_tobrant::SMBFile> file_;  // open handle; null: no session
  uint64_t size_ = 0;

  mutable std::mutex stateMutex_;  // never held while waiting for the device
  std::size_t users_ = 0;          // requests holding a source
  bool open_ = false;              // file_ is set
  clock::time_point lastUse_;
};

}  // namespace server
}  // namespace http
