// The connection's reader thread: opens the file (which may reach the
// device), sends the reply head through the service thread and queues the body
// batch by batch.
#include <boost/asio/post.hpp>
#include <exception>
#include <vector>

#include "media/streaming/connection.h"
#include "platform/log.h"

namespace http {
namespace server {
namespace {

// The reader reads again once this many chunks of the queue are free, so
// that each turn on the device's connection carries several pipelined reads,
// while the chunks still queued keep the player's socket busy meanwhile.
constexpr std::size_t kReadBatch = connection::kMaxQueuedChunks / 4;

reply fileReply(const byte_range& range, uint64_t size, const std::string& contentType) {
  reply r;
  r.status = range.kind == byte_range::partial ? 206 : 200;
  r.headers.push_back({"Content-Length", std::to_string(range.length)});
  r.headers.push_back({"Content-Type", contentType});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  if (range.kind == byte_range::partial) {
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last()) + "/" + std::to_string(size)});
  }
  r.headers.push_back(reply::connectionClose());
  return r;
}

reply unsatisfiableReply(uint64_t size) {
  reply r = reply::stockReply(416);
  r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
  return r;
}

}  // namespace

void connection::readBuffers(const stream_request& job) {
  try {
    streamFile(job);
  } catch (const file_not_found&) {
    if (!headPosted_) postReply(reply::stockReply(404), 0);
  } catch (const std::exception& e) {
    HALVIO_LOG("Streaming: " << halvio::quotedForLog(halvio::redact(e.what())));
    if (!headPosted_) postReply(reply::failureReply(e.what()), 0);
  } catch (...) {
    HALVIO_LOG("Streaming: unknown failure");
    if (!headPosted_) postReply(reply::stockReply(500), 0);
  }
  readerFinished();
}

void connection::streamFile(const stream_request& job) {
  if (stop_) return;  // the player is gone already
  const std::unique_ptr<stream_source> source = job.file->open();
  const uint64_t size = source->size();
  const byte_range range = resolve_range(job.range, size);
  if (range.kind == byte_range::unsatisfiable) {
    postReply(unsatisfiableReply(size), 0);
    headPosted_ = true;
    return;
  }
  const uint64_t body = job.headOnly ? 0 : range.length;
  if (body == 0) {
    postReply(fileReply(range, size, job.contentType), 0);
    headPosted_ = true;
    return;
  }
  uint64_t position = range.first;
  toQueue_ = body;
  while (toQueue_ > 0) {
    // The first read is a single chunk (see room()): the head goes out after
    // it, as soon as the file has proved readable.
    if (headPosted_ && waitForRoom() == 0) return;  // stopped
    const uint64_t before = toQueue_;
    const uint64_t got = source->read(position, toQueue_, *this);
    if (!headPosted_) {
      postReply(fileReply(range, size, job.contentType), body);
      headPosted_ = true;
    }
    if (got == 0 || toQueue_ == before) return;  // the file ends early: the reply ends short
    position += before - toQueue_;
  }
}

std::size_t connection::waitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  spaceAvailable_.wait(lock, [this] { return stop_ || queue_.size() + kReadBatch <= kMaxQueuedChunks; });
  return stop_ ? 0 : kMaxQueuedChunks - queue_.size();
}

std::size_t connection::room() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return 0;
  if (!headPosted_) return queue_.empty() ? 1 : 0;
  return kMaxQueuedChunks - std::min(queue_.size(), kMaxQueuedChunks);
}

std::vector<uint8_t> connection::spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spares_.back());
  spares_.pop_back();
  buffer.clear();
  return buffer;
}

void connection::put(std::vector<uint8_t>&& chunk) {
  // Never more than the reply promised, whatever the source hands over.
  if (chunk.size() > toQueue_) chunk.resize(static_cast<std::size_t>(toQueue_));
  if (chunk.empty()) return;
  toQueue_ -= chunk.size();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  queue_.push_back(std::move(chunk));
  wakeWriterLocked();
}

void connection::postReply(reply r, uint64_t bodyLength) {
  boost::asio::post(io_service_, [self = shared_from_this(), r = std::move(r), bodyLength]() mutable {
    self->startReply(std::move(r), bodyLength);
  });
}

void connection::readerFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = true;
  wakeWriterLocked();
}

void connection::wakeWriterLocked() {
  // A body write on its way looks at the queue again when it completes.
  if (wakePending_ || bodyWriting_) return;
  wakePending_ = true;
  boost::asio::post(io_service_, [self = shared_from_this()] { self->writeNext(); });
}

}  // namespace server
}  // namespace http
