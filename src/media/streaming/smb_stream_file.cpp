#include "media/streaming/smb_stream_file.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "media/streaming/session_closer.h"
#include "platform/log.h"
#include "smb/negotiate.h"
#include "smb/read.h"
#include "smb/request_window.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"

namespace http {
namespace server {
namespace {

// READ_ANDX's default count, with and without large reads: one chunk.
constexpr uint32_t kLargeChunk = com_tobrant::SMBReadRequest::kDefaultCount;
constexpr uint32_t kSmallChunk = com_tobrant::SMBReadRequest::kDefaultCount & 0xFFFF;

// Keeps the chunks of a first read (one at most) until the read has
// succeeded.
struct held_chunk : chunk_queue {
  explicit held_chunk(chunk_queue& target) : to(target) {}
  std::size_t room() override { return chunks.empty() ? std::min<std::size_t>(to.room(), 1) : 0; }
  std::vector<uint8_t> spare() override { return to.spare(); }
  void put(std::vector<uint8_t>&& chunk) override { chunks.push_back(std::move(chunk)); }
  chunk_queue& to;
  std::vector<std::vector<uint8_t>> chunks;
};

}  // namespace

// One request's use of the file. Its first read on a session it found open
// proves the session: when that read fails, it is tried once more on a new
// session before anything reaches the player.
class smb_stream_file::source : public stream_source {
 public:
  source(std::shared_ptr<smb_stream_file> file, uint64_t size, bool proven)
      : file_(std::move(file)), size_(size), proven_(proven) {}
  ~source() override { file_->release(); }
  source(const source&) = delete;
  source& operator=(const source&) = delete;

  uint64_t size() const override { return size_; }

  uint64_t read(uint64_t offset, uint64_t length, chunk_queue& queue) override {
    std::lock_guard<turn_mutex> lock(file_->ioMutex_);
    if (!file_->file_) {
      file_->openLocked();  // dropped since (a failure, or idle): a new session
      proven_ = true;
    }
    if (proven_) return file_->readLocked(offset, length, queue);
    proven_ = true;
    // One chunk, held back until it has arrived: on a failure nothing has
    // reached the player and the read is tried again on a new session.
    held_chunk held(queue);
    uint64_t got = 0;
    try {
      got = file_->readLocked(offset, length, held);
    } catch (const std::exception& e) {
      HALVIO_LOG("Streaming: " << halvio::quotedForLog(halvio::redact(file_->smbUrl_)) << ": the open session failed ("
                               << halvio::quotedForLog(e.what()) << "); connecting again");
      held.chunks.clear();
      file_->openLocked();
      got = file_->readLocked(offset, length, held);
    }
    for (std::vector<uint8_t>& chunk : held.chunks) queue.put(std::move(chunk));
    return got;
  }

 private:
  std::shared_ptr<smb_stream_file> file_;
  const uint64_t size_;
  bool proven_;
};

void smb_stream_file::turn_mutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = next_++;
  turn_.wait(lock, [this, ticket] { return serving_ == ticket; });
}

void smb_stream_file::turn_mutex::unlock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

bool smb_stream_file::turn_mutex::othersWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_ - serving_ > 1;
}

smb_stream_file::smb_stream_file(std::string smbUrl, session_closer& closer, std::chrono::milliseconds deviceLimit)
    : smbUrl_(std::move(smbUrl)), closer_(closer), deviceLimit_(deviceLimit) {}

smb_stream_file::~smb_stream_file() { closeLocked(false); }

std::unique_ptr<stream_source> smb_stream_file::open() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++users_;
  }
  try {
    std::lock_guard<turn_mutex> lock(ioMutex_);
    bool fresh = false;
    if (!file_) {
      openLocked();
      fresh = true;
    }
    return std::make_unique<source>(shared_from_this(), size_, fresh);
  } catch (...) {
    release();
    throw;
  }
}

void smb_stream_file::openLocked() {
  auto file = std::make_unique<com_tobrant::SMBFile>(smbUrl_.c_str(), false);
  // Made, not connected yet: the limit holds from the connect on.
  if (deviceLimit_.count() > 0) file->connection(false)->setIoTimeout(deviceLimit_);
  if (!file->exists() || file->isDirectory()) throw file_not_found();
  file->open(false);
  size_ = file->size();
  file_ = std::move(file);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    open_ = true;
  }
  closer_.watch(shared_from_this());
}

void smb_stream_file::closeLocked(bool tellDevice) {
  if (!file_) return;
  std::shared_ptr<com_tobrant::SMBConnection>& connection = file_->connection(false);
  bool closed = false;
  if (tellDevice && connection && connection->tid() != 0) {
    try {
      file_->close();
      closed = true;
    } catch (const std::exception& e) {
      HALVIO_LOG("Streaming: " << halvio::quotedForLog(halvio::redact(smbUrl_))
                               << ": close failed: " << halvio::quotedForLog(e.what()));
    }
  }
  // Without a session the handle's destructor sends nothing.
  if (!closed && connection) connection->reset();
  file_.reset();
  std::lock_guard<std::mutex> lock(stateMutex_);
  open_ = false;
}

uint64_t smb_stream_file::readLocked(uint64_t offset, uint64_t length, chunk_queue& queue) {
  using namespace com_tobrant;
  SMBConnection& connection = *file_->connection(false);
  if (connection.tid() == 0) {
    // A transport failure of an earlier exchange reset it: the handle died
    // with the session.
    closeLocked(false);
    throw std::runtime_error("The device's connection was lost");
  }
  uint64_t done = offset;
  bool ended = false;
  try {
    const bool largeRead = (connection.capabilities & capability::kLargeRead) != 0;
    const uint32_t chunk = largeRead ? kLargeChunk : kSmallChunk;
    const std::size_t depth = std::max<std::size_t>(transferDepth(connection), 1);
    // One request per place in the window, reused in turn: the one sent next
    // is never one still on its way. They outlive the window, whose
    // destructor may still read replies into them.
    std::vector<std::unique_ptr<SMBReadRequest>> requests;
    RequestWindow window(connection, depth);
    const uint64_t end = offset + length;
    uint64_t next = offset;
    std::size_t sent = 0;
    for (;;) {
      while (!window.full() && next < end && window.inFlight() < queue.room() &&
             !(sent >= kTurnChunks && ioMutex_.othersWaiting())) {
        if (requests.size() < depth) {
          requests.push_back(std::make_unique<SMBReadRequest>(file_->fid()));
          requests.back()->setLargeRead(largeRead);
        }
        SMBReadRequest& request = *requests[sent++ % depth];
        // The reply is read into the memory of a chunk the player has had.
        request.reply().data = queue.spare();
        request.setOffset(next);
        request.setCount(static_cast<uint32_t>(std::min<uint64_t>(end - next, chunk)));
        window.send(request);
        next += request.askedBytes();
      }
      if (window.empty()) break;
      auto& request = static_cast<SMBReadRequest&>(window.takeOldest());
      SMBReadResponse& reply = request.reply();
      if (reply.status != status::kSuccess && reply.status != status::kMoreProcessingRequired) {
        throwSMBError(reply.status);  // the window drains the rest on its way out
      }
      if (reply.data.empty()) {
        ended = true;  // the file is shorter than when it was opened
        window.drain();
        break;
      }
      const std::size_t count = reply.data.size();
      done = request.offset() + count;
      // The reply's own buffer goes to the player: no copy.
      queue.put(std::move(reply.data));
      reply.data.clear();
      if (count != request.askedBytes()) {
        // The requests after a short reply read from the wrong place.
        window.drain();
        break;
      }
    }
  } catch (...) {
    closeLocked(false);
    throw;
  }
  // A file that shrank: the next request opens it again and learns its size.
  if (ended) closeLocked(true);
  return done - offset;
}

void smb_stream_file::release() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    --users_;
    lastUse_ = clock::now();
  }
  closer_.wake();
}

bool smb_stream_file::closeIfIdle(clock::time_point now, clock::duration idle) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (users_ > 0) return false;
    if (!open_) return true;
    if (now - lastUse_ < idle) return false;
  }
  std::lock_guard<turn_mutex> io(ioMutex_);
  {
    // A request may have begun meanwhile: it keeps the session.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (users_ > 0) return false;
  }
  closeLocked(true);
  return true;
}

std::optional<smb_stream_file::clock::time_point> smb_stream_file::idleSince() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (users_ > 0 || !open_) return std::nullopt;
  return lastUse_;
}

bool smb_stream_file::sessionOpen() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return open_;
}

void smb_stream_file::dropSession() {
  std::lock_guard<turn_mutex> lock(ioMutex_);
  closeLocked(false);
}

}  // namespace server
}  // namespace http
