// The connection's service-thread side: reading the request, the checks that
// need no device, writing the reply head and body, and the graceful close.
#include "media/streaming/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <system_error>
#include <thread>

#include "media/streaming/mime_types.h"
#include "media/streaming/request_path.h"
#include "media/streaming/request_rules.h"
#include "platform/log.h"

namespace http {
namespace server {

connection::connection(boost::asio::io_context& io_service, connection_manager& manager, uint64_t sequence)
    : io_service_(io_service),
      socket_(io_service),
      connection_manager_(manager),
      sequence_(sequence),
      timer_(io_service),
      writeTimer_(io_service) {}

void connection::start() {
  startTimer(connection_manager_.limits().headTimeout);
  readHead();
}

void connection::readHead() {
  socket_.async_read_some(boost::asio::buffer(buffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                            self->handleRead(error, bytes);
                          });
}

void connection::abort() {
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  stop();
}

void connection::stop() {
  stopped_ = true;
  leavePlace();
  boost::system::error_code ignored;
  timer_.cancel();
  ++writeWatch_;
  writeTimer_.cancel();
  socket_.close(ignored);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Nothing queued will be written any more; only chunks whose write is
    // still pending must live until its (cancelled) completion.
    while (queue_.size() > (writing_ ? chunksInWrite_ : 0u)) queue_.pop_back();
  }
  spaceAvailable_.notify_all();
}

void connection::close() {
  if (!stopped_) connection_manager_.stop(shared_from_this());
}

void connection::leavePlace() {
  if (!hasPlace_) return;
  hasPlace_ = false;
  connection_manager_.leavePlace();
}

std::chrono::milliseconds connection::stalledFor() const {
  if (!writing_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writeStarted_);
}

void connection::watchWrite() {
  const uint64_t generation = ++writeWatch_;
  writeStalled_ = false;
  writeStarted_ = std::chrono::steady_clock::now();
  const server_limits& limits = connection_manager_.limits();
  armWriteTimer(generation, hasPlace_ ? limits.stalledWriter : std::min(limits.stalledWriter, limits.sendTimeout));
}

void connection::armWriteTimer(uint64_t generation, std::chrono::milliseconds after) {
  writeTimer_.expires_after(after);
  writeTimer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
    if (!error) self->writeWaited(generation);
  });
}

void connection::writeWaited(uint64_t generation) {
  // The write has ended (or another began) since this timer was set.
  if (stopped_ || !writing_ || generation != writeWatch_) return;
  const server_limits& limits = connection_manager_.limits();
  const std::chrono::milliseconds waited = stalledFor();
  if (!hasPlace_ && waited >= limits.sendTimeout) {
    HALVIO_LOG("Streaming: the player took no byte for " << waited.count() << " ms; its reply is cut off");
    // Reset: the bytes the system still holds for a player that takes none
    // would otherwise keep the connection alive in the kernel for minutes.
    connection_manager_.stop(shared_from_this(), true);
    return;
  }
  if (!writeStalled_ && waited >= limits.stalledWriter) {
    writeStalled_ = true;
    connection_manager_.writerStalled();
  }
  // A paused player keeps its place until a new request needs it
  // (connection_manager::takePlace): nothing more to watch.
  if (hasPlace_) {
    if (!writeStalled_) armWriteTimer(generation, limits.stalledWriter - waited);
    return;
  }
  armWriteTimer(generation, limits.sendTimeout - waited);
}

void connection::startTimer(std::chrono::milliseconds limit) {
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    // Cancelled (the head arrived, the connection stopped) or re-armed.
    if (error || self->timer_.expiry() > boost::asio::steady_timer::clock_type::now()) return;
    self->close();
  });
}

void connection::handleRead(const boost::system::error_code& error, std::size_t bytes) {
  if (stopped_) return;
  if (error) {
    // The player closed or failed before its head was complete.
    close();
    return;
  }
  headBytes_ += bytes;
  const request_parser::result_type result =
      request_parser_.parse(request_, buffer_.data(), buffer_.data() + bytes).first;
  headComplete_ = result == request_parser::complete;
  // The token first: nothing is done for a request without it.
  if (!tokenShown_ && request_parser_.request_line_complete()) {
    headRequest_ = request_.method == "HEAD";  // no reply to it carries content
    if (!checkRequestLine()) return;
  }
  if (result == request_parser::complete) {
    handleRequest();
  } else if (result == request_parser::bad || headBytes_ >= kMaxHeadSize) {
    sendStock(400);
  } else {
    readHead();
  }
}

// False when the request line has been answered (bad path, no token).
bool connection::checkRequestLine() {
  std::string target;
  std::string decoded;
  if (!originForm(request_.uri, target) || !urlDecode(pathPart(target), decoded) || !acceptablePath(decoded)) {
    sendStock(400);
    return false;
  }
  if (!connection_manager_.tokenMatches(decoded, path_)) {
    sendStock(404);
    return false;
  }
  tokenShown_ = true;
  return true;
}

void connection::handleRequest() {
  if (const int refusal = head_status(request_)) {
    sendStock(refusal);
    return;
  }
  if (!headRequest_ && request_.method != "GET") {
    reply r = reply::stockReply(405);
    r.headers.push_back({"Allow", "GET, HEAD"});
    startReply(std::move(r), 0);
    return;
  }
  stream_request job;
  try {
    job.file = connection_manager_.find(path_);
    if (!job.file) {
      sendStock(404);
      return;
    }
    job.range = parse_range(request_);
    job.headOnly = headRequest_;
    job.contentType = mime_types::extension_to_type(pathExtension(path_));
  } catch (const std::exception& e) {
    HALVIO_LOG("Streaming: request failed: " << halvio::quotedForLog(halvio::redact(e.what())));
    sendStock(500);
    return;
  }
  startReader(std::move(job));
}

void connection::startReader(stream_request job) {
  timer_.cancel();
  if (!connection_manager_.takePlace()) {
    sendStock(503);
    return;
  }
  hasPlace_ = true;
  if (!connection_manager_.tryEnterReader()) {
    HALVIO_LOG("Streaming: too many reader threads still end; a request is refused");
    leavePlace();
    sendStock(503);
    return;
  }
  try {
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      connection_manager& manager = self->connection_manager_;
      self->readBuffers(job);
      job.file.reset();
      self.reset();  // before leaving the count: the server may go right after
      manager.readerLeft();
    }).detach();
  } catch (const std::system_error& e) {
    connection_manager_.readerLeft();
    leavePlace();
    HALVIO_LOG("Streaming: no reader thread: " << halvio::quotedForLog(e.what()));
    sendStock(500);
  }
}

void connection::sendStock(int status) { startReply(reply::stockReply(status), 0); }

void connection::startReply(reply r, uint64_t bodyLength) {
  if (stop_ || stopped_) return;
  timer_.cancel();
  reply_ = std::move(r);
  bodyLength_ = bodyLength;
  std::vector<boost::asio::const_buffer> buffers = reply_.toBuffers();
  if (headRequest_) buffers.pop_back();  // the content comes last
  send(buffers);
}

void connection::send(const std::vector<boost::asio::const_buffer>& buffers) {
  writing_ = true;
  boost::asio::async_write(socket_, buffers,
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                             self->handleWrite(error, bytes);
                           });
  watchWrite();
}

void connection::handleWrite(const boost::system::error_code& error, std::size_t bytes) {
  writing_ = false;
  ++writeWatch_;  // the player took what was written: a timer set for it does nothing
  if (stopped_) return;  // cancelled: the connection was stopped and is already out of the set
  if (error) {
    close();  // the player went away
    return;
  }
  if (!headWritten_) {
    headWritten_ = true;
    if (reply_.status >= 400 || bodyLength_ == 0) {
      finish();
      return;
    }
  } else {
    bool freed = false;
    {
      // The chunks written in full leave the queue; the rest of a chunk
      // written in part goes first in the next write.
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t left = bytes;
      while (left > 0 && !queue_.empty()) {
        const std::size_t rest = queue_.front().size() - frontWritten_;
        if (left < rest) {
          frontWritten_ += left;
          break;
        }
        left -= rest;
        if (spares_.size() < kMaxQueuedChunks) spares_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        frontWritten_ = 0;
        freed = true;
      }
      chunksInWrite_ = 0;
      bodyWriting_ = false;
    }
    if (freed) spaceAvailable_.notify_one();
    bytesSent_ += bytes;
    if (bytesSent_ >= bodyLength_) {
      finish();
      return;
    }
  }
  writeNext();
}

void connection::writeNext() {
  std::vector<boost::asio::const_buffer> buffers;
  bool readerDone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every early return below is followed by another call: the completion
    // of the pending write (or of the head), which looks at the queue again.
    wakePending_ = false;
    if (writing_ || !headWritten_ || stop_ || lingering_) return;
    // What the system takes of every chunk queued, in one call; each chunk
    // leaves the queue (and makes room for the reader) once written in full.
    // The chunks stay in place until then; the reader only appends, which
    // leaves them where they are.
    for (const std::vector<uint8_t>& chunk : queue_) {
      buffers.push_back(buffers.empty() ? boost::asio::buffer(chunk) + frontWritten_ : boost::asio::buffer(chunk));
    }
    chunksInWrite_ = buffers.size();
    bodyWriting_ = !buffers.empty();
    readerDone = readerDone_;
  }
  if (!buffers.empty()) {
    writing_ = true;
    socket_.async_write_some(buffers,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                               self->handleWrite(error, bytes);
                             });
    watchWrite();
  } else if (readerDone) {
    // The reader ended before the promised length (a failed read, or a file
    // that shrank): end the reply short; the player sees the early close.
    finish();
  }
}

void connection::finish() {
  if (lingering_ || stopped_) return;
  lingering_ = true;
  leavePlace();
  ++writeWatch_;
  writeTimer_.cancel();
  {
    // A reader still running has nothing more to give.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  spaceAvailable_.notify_all();
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  startTimer(connection_manager_.limits().lingerTimeout);
  linger();
}

// Reads and drops what the player still sends, until it closes its side, the
// time-out or the byte limit: closing with unread bytes would reset the
// connection and lose the end of the reply still on its way to the player.
void connection::linger() {
  socket_.async_read_some(boost::asio::buffer(buffer_),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                            self->handleLinger(error, bytes);
                          });
}

void connection::handleLinger(const boost::system::error_code& error, std::size_t bytes) {
  if (stopped_) return;
  lingerBytes_ += bytes;
  if (error || lingerBytes_ > connection_manager_.limits().maxLingerBytes) {
    close();
    return;
  }
  linger();
}

}  // namespace server
}  // namespace http
