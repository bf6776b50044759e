// The connection's service-thread side: reading the request, the checks that
// need no device, and writing the reply head and body.
#include "media/streaming/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <system_error>
#include <thread>

#include "media/streaming/mime_types.h"
#include "media/streaming/request_path.h"
#include "platform/log.h"

namespace http {
namespace server {

connection::connection(boost::asio::io_context& io_service, connection_manager& manager)
    : io_service_(io_service), socket_(io_service), connection_manager_(manager) {}

void connection::start() {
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
  boost::system::error_code ignored;
  socket_.close(ignored);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Nothing queued will be written any more; only a chunk whose write is
    // still pending must live until its (cancelled) completion.
    while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
  }
  spaceAvailable_.notify_all();
}

void connection::handleRead(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    if (error != boost::asio::error::operation_aborted) connection_manager_.stop(shared_from_this());
    return;
  }
  headBytes_ += bytes;
  const request_parser::result_type result =
      request_parser_.parse(request_, buffer_.data(), buffer_.data() + bytes).first;
  if (result == request_parser::complete) {
    handleRequest();
  } else if (result == request_parser::bad || headBytes_ >= kMaxHeadSize) {
    sendStock(400);
  } else {
    start();
  }
}

void connection::handleRequest() {
  bytesSent_ = 0;
  std::string path;
  if (!urlDecode(request_.uri, path) || !acceptablePath(path)) {
    sendStock(400);
    return;
  }
  headRequest_ = request_.method == "HEAD";
  stream_request job;
  try {
    job.smbUrl = connection_manager_.sourceUrl(path.substr(1));
    if (job.smbUrl.compare(0, 6, "smb://") != 0) {
      sendStock(404);
      return;
    }
    job.range = parse_range(request_);
    job.headOnly = headRequest_;
    job.contentType = mime_types::extension_to_type(pathExtension(path));
  } catch (const std::exception& e) {
    HALVIO_LOG("Streaming: request failed: " << e.what());
    sendStock(500);
    return;
  }
  startReader(std::move(job));
}

void connection::startReader(stream_request job) {
  connection_manager_.readerEntered();
  try {
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      connection_manager& manager = self->connection_manager_;
      self->readBuffers(job);
      self.reset();  // before leaving the count: the server may go right after
      manager.readerLeft();
    }).detach();
  } catch (const std::system_error& e) {
    connection_manager_.readerLeft();
    HALVIO_LOG("Streaming: no reader thread: " << e.what());
    sendStock(500);
  }
}

void connection::sendStock(int status) { startReply(reply::stockReply(status), 0); }

void connection::startReply(reply r, uint64_t bodyLength) {
  if (stop_) return;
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
}

void connection::handleWrite(const boost::system::error_code& error, std::size_t bytes) {
  writing_ = false;
  if (error) {
    // Cancelled: the connection was stopped and is already out of the set.
    if (error != boost::asio::error::operation_aborted) connection_manager_.stop(shared_from_this());
    return;
  }
  if (!headWritten_) {
    headWritten_ = true;
    if (reply_.status >= 400 || bodyLength_ == 0) {
      finish();
      return;
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) queue_.pop_front();
    }
    spaceAvailable_.notify_one();
    bytesSent_ += bytes;
    if (bytesSent_ >= bodyLength_) {
      finish();
      return;
    }
  }
  writeNext();
}

void connection::writeNext() {
  const std::vector<uint8_t>* chunk = nullptr;
  bool readerDone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every early return below is followed by another call: the completion
    // of the pending write (or of the head), which looks at the queue again.
    wakePending_ = false;
    if (writing_ || !headWritten_ || stop_) return;
    // The front stays in place until its write completes; the reader only
    // appends, which leaves references to the front valid.
    if (!queue_.empty()) chunk = &queue_.front();
    readerDone = readerDone_;
  }
  if (chunk) {
    send({boost::asio::buffer(*chunk)});
  } else if (readerDone) {
    // The reader ended before the promised length (a failed read, or a file
    // that shrank): end the reply short; the player sees the early close.
    finish();
  }
}

void connection::finish() {
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  connection_manager_.stop(shared_from_this());
}

}  // namespace server
}  // namespace http
