#pragma once

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/streaming/byte_range.h"
#include "media/streaming/connection_manager.h"
#include "media/streaming/reply.h"
#include "media/streaming/request.h"
#include "media/streaming/request_parser.h"
#include "media/streaming/stream_file.h"

namespace http {
namespace server {

// One HTTP request of a player: parse it, check its token, find the file its
// path stands for, and answer with the requested bytes of that file, written
// while they are read; then close gracefully (no keep-alive: every reply says
// "Connection: close", so a player that pipelined more requests sends them
// again on a new connection): the write side
// is shut down, what the player still sends (a pipelined request, a stray
// CR LF) is read and dropped for a moment, and only then is the socket
// closed, so that the system never resets a connection whose reply the
// player has not read yet.
//
// A complete head must then meet RFC 9112's rules (request_rules.h: 505 for
// another protocol version, 400 for a missing or doubtful Host or
// Content-Length) before anything else is looked at. An absolute-form target
// ("http://host/<token>/...") is read as its path.
//
// Before any work for a request the path must begin with "/<token>/": the
// check runs as soon as the request line has arrived, and a request without
// the token gets 404 without a lookup, a reader or a byte from the device.
// The head must arrive within the server's head time-out after the accept.
// A streamed reply whose player pauses keeps its place until a new request
// needs it; any other reply must see its player take a byte within the
// server's send time-out (server_limits).
//
// Threads. The server's service thread runs every handler of the connection
// (reading the request, writing the reply, the timer) and never waits on
// anything. The work of a request that may reach the device (opening and
// reading the file) runs on a reader thread of its own, which hands its
// results to the service thread through the I/O service: the reply head (or an
// error reply) as a posted handler, the body as chunks in a queue shared under
// mutex_, with a posted wake-up. The queue holds at most kMaxQueuedChunks
// chunks, those being written included; a full queue makes the reader wait,
// so a slow player slows the reader, not memory.
//
// Lifetime. Held by shared pointers: the connection manager's set, every
// pending handler, and the reader thread while it runs. stop() (service thread
// only) closes the socket and makes the reader end at its next chunk and
// release the file; the last holder destroys the connection.
class connection : public std::enable_shared_from_this<connection>, private chunk_queue {
 public:
  static constexpr std::size_t kReadBufferSize = 8192;
  // A request head that has not ended within this many bytes gets 400.
  static constexpr std::size_t kMaxHeadSize = 16384;
  // Chunks read and not yet written, those on their way from the device
  // included: as deep as the device's reads must be kept in flight for a full
  // GET to come near a direct read (about 2 MiB of 127 KiB chunks).
  static constexpr std::size_t kMaxQueuedChunks = 16;

  connection(boost::asio::io_context& io_service, connection_manager& manager, uint64_t sequence);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Order of acceptance: lower is older.
  uint64_t sequence() const { return sequence_; }

  // Starts reading the request and its head time-out (service thread).
  void start();
  // Closes the socket and tells the reader to stop (service thread).
  void stop();
  // The same, for a server that stops: the connection is reset, so that the
  // player is cut off at once instead of still receiving what the system
  // holds for it.
  void abort();
  // Whether the connection may be closed to make room for a new one: its
  // head has not arrived whole (and nothing is being written to it), or its
  // reply is done and it only lingers (service thread).
  bool evictable() const { return !stopped_ && (lingering_ || (!headComplete_ && !writing_)); }
  // Whether it holds a place of a streamed request while its player has taken
  // no byte of the pending write for the server's stalledWriter, and how long
  // that write has waited so far (service thread).
  bool stalledWriter() const { return !stopped_ && hasPlace_ && writing_ && writeStalled_; }
  std::chrono::milliseconds stalledFor() const;

 private:
  // What the reader thread needs to know of a request.
  struct stream_request {
    stream_file_ptr file;
    range_request range;
    bool headOnly = false;
    std::string contentType;
  };

  // Service thread.
  void readHead();
  void handleRead(const boost::system::error_code& error, std::size_t bytes);
  bool checkRequestLine();
  void handleRequest();
  void startReader(stream_request job);
  void sendStock(int status);
  void startReply(reply r, uint64_t bodyLength);
  void send(const std::vector<boost::asio::const_buffer>& buffers);
  void handleWrite(const boost::system::error_code& error, std::size_t bytes);
  void writeNext();
  void finish();
  void linger();
  void handleLinger(const boost::system::error_code& error, std::size_t bytes);
  void startTimer(std::chrono::milliseconds limit);
  // Watches the write just started: marks it stalled after stalledWriter and
  // bounds it by sendTimeout when it holds no place (server_limits).
  void watchWrite();
  void armWriteTimer(uint64_t generation, std::chrono::milliseconds after);
  void writeWaited(uint64_t generation);
  void leavePlace();
  void close();

  // Reader thread. readBuffers never throws; streamFile's failures after the
  // head was handed over end the reply short instead of a 500.
  void readBuffers(const stream_request& job);
  void streamFile(const stream_request& job);
  // Waits until the queue has room for a batch of chunks; 0 when stopped.
  std::size_t waitForRoom();
  // The queue as the file's source fills it (chunk_queue).
  std::size_t room() override;
  std::vector<uint8_t> spare() override;
  void put(std::vector<uint8_t>&& chunk) override;
  void postReply(reply r, uint64_t bodyLength);
  void readerFinished();
  void wakeWriterLocked();

  boost::asio::io_context& io_service_;
  boost::asio::ip::tcp::socket socket_;
  connection_manager& connection_manager_;
  const uint64_t sequence_;

  // Service thread only.
  boost::asio::steady_timer timer_;
  std::array<char, kReadBufferSize> buffer_{};
  request request_;
  request_parser request_parser_;
  std::size_t headBytes_ = 0;
  std::string path_;             // the decoded request path after "/<token>/"
  bool tokenShown_ = false;      // the request line carried the token
  bool headComplete_ = false;    // the whole head has arrived
  bool hasPlace_ = false;        // holds a place of a streamed request
  boost::asio::steady_timer writeTimer_;  // bounds the pending write
  uint64_t writeWatch_ = 0;      // bumped at each write and its end: older timers do nothing
  bool writeStalled_ = false;    // the pending write has waited stalledWriter
  std::chrono::steady_clock::time_point writeStarted_;
  bool lingering_ = false;
  bool stopped_ = false;
  std::size_t lingerBytes_ = 0;
  reply reply_;
  uint64_t bodyLength_ = 0;      // body bytes promised after the head (0 for HEAD)
  uint64_t bytesSent_ = 0;       // body bytes written
  bool headRequest_ = false;     // HEAD: no reply carries content
  bool headWritten_ = false;
  bool writing_ = false;
  std::size_t chunksInWrite_ = 0;  // front chunks the pending write carries
  std::size_t frontWritten_ = 0;   // bytes of the front chunk already written

  // Reader thread only.
  uint64_t toQueue_ = 0;       // body bytes the reader has still to queue
  bool headPosted_ = false;    // the reply head has been handed over

  // Shared with the reader thread: under mutex_.
  std::mutex mutex_;
  std::condition_variable spaceAvailable_;
  std::deque<std::vector<uint8_t>> queue_;  // the front chunksInWrite_ are being written
  std::vector<std::vector<uint8_t>> spares_;  // buffers of chunks written, for the next reads
  bool readerDone_ = false;
  bool wakePending_ = false;   // a writeNext is posted
  bool bodyWriting_ = false;   // a write of body chunks is on its way
  std::atomic<bool> stop_{false};  // written under mutex_, so the reader's wait sees it
};

}  // namespace server
}  // namespace http
