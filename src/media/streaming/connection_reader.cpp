// The connection's reader thread: finds and opens the file over SMB, sends
// the reply head through the service thread and queues the body chunk by chunk.
#include <boost/asio/post.hpp>
#include <exception>
#include <vector>

#include "media/streaming/connection.h"
#include "platform/log.h"
#include "smb/smb_file.h"

namespace http {
namespace server {
namespace {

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
  return r;
}

reply unsatisfiableReply(uint64_t size) {
  reply r = reply::stockReply(416);
  r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
  return r;
}

}  // namespace

void connection::readBuffers(const stream_request& job) {
  bool replied = false;
  try {
    streamFile(job, replied);
  } catch (const std::exception& e) {
    HALVIO_LOG("Streaming: " << halvio::redact(job.smbUrl) << ": " << e.what());
    if (!replied) postReply(reply::stockReply(500), 0);
  } catch (...) {
    HALVIO_LOG("Streaming: " << halvio::redact(job.smbUrl) << ": unknown failure");
    if (!replied) postReply(reply::stockReply(500), 0);
  }
  readerFinished();
}

void connection::streamFile(const stream_request& job, bool& replied) {
  com_tobrant::SMBFile file(job.smbUrl.c_str(), false);
  if (!file.exists() || file.isDirectory()) {
    postReply(reply::stockReply(404), 0);
    return;
  }
  const uint64_t size = file.size();
  const byte_range range = resolve_range(job.range, size);
  if (range.kind == byte_range::invalid) {
    postReply(reply::stockReply(500), 0);
    return;
  }
  if (range.kind == byte_range::unsatisfiable) {
    postReply(unsatisfiableReply(size), 0);
    return;
  }
  file.open(false);
  const uint64_t body = job.headOnly ? 0 : range.length;
  postReply(fileReply(range, size, job.contentType), body);
  replied = true;
  if (body > 0) {
    uint64_t remaining = body;
    file.read(range.first, body,
              [this, &remaining](uint64_t count, const uint8_t* data) { return queueChunk(count, data, remaining); },
              0);
  }
  file.close();
}

bool connection::queueChunk(uint64_t count, const uint8_t* data, uint64_t& remaining) {
  if (count == 0) return !stop_;
  // Never more than the reply promised, whatever the server sends.
  if (count > remaining) count = remaining;
  std::vector<uint8_t> chunk(data, data + count);  // copied before the lock the writer takes too
  std::unique_lock<std::mutex> lock(mutex_);
  spaceAvailable_.wait(lock, [this] { return stop_ || queue_.size() < kMaxQueuedChunks; });
  if (stop_) return false;
  queue_.push_back(std::move(chunk));
  remaining -= count;
  wakeWriterLocked();
  return remaining > 0;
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
  if (wakePending_) return;
  wakePending_ = true;
  boost::asio::post(io_service_, [self = shared_from_this()] { self->writeNext(); });
}

}  // namespace server
}  // namespace http
