#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "smb/message_buffer.h"

namespace com_tobrant {

class SMBConnection;
class SMBRequest;

// The most READ_ANDX requests one transfer keeps in flight, whatever the
// server allows (smbd allows 50). 32 requests of 130048 bytes keep about
// 4 MiB on the way: enough for a link of 40 ms round trip to run at 100 MB/s,
// little to drain when a transfer stops. Each place holds its reply's bytes
// until they are taken.
constexpr std::size_t kMaxRequestsInFlight = 32;

// The most WRITE_ANDX requests an upload keeps in flight. A write's bytes are
// copied into its message as it is sent and its reply is a few words, so a
// place in the window holds no chunk: an upload goes as deep as the server
// lets it (smbd: 50 writes of 130048 bytes, 6.2 MiB on the way, 150 MB/s at a
// round trip of 40 ms, where 32 held it to 100).
constexpr std::size_t kMaxWritesInFlight = 64;

// How many READ_ANDX requests a transfer on this connection keeps in flight:
// the server's MaxMpxCount from NEGOTIATE, at most kMaxRequestsInFlight, at
// least 1.
std::size_t transferDepth(const SMBConnection& connection);
// The same for WRITE_ANDX requests, at most kMaxWritesInFlight.
std::size_t uploadDepth(const SMBConnection& connection);

// Up to depth() requests of one transfer in flight on one connection (a
// depth is taken between 1 and kMaxWritesInFlight), each
// with its own MID; their replies are matched by MID (a server may answer them
// in any order) and handed back in the order the requests were sent.
//
// With depth 1 it is the plain exchange of SMBRequest::send: MID 1, the reply
// paired by its command alone. With depth N > 1 the requests carry MIDs
// counting up from 1, reused only after 65534 requests.
//
// The window holds the connection's mutex from construction to destruction:
// no other request goes out on the connection meanwhile.
//
// Each reply, with the oplock breaks read before it, has one deadline
// (ReplyDeadline): a peer that keeps sending a little fails it as a silent
// one does.
//
// Failures leave the connection usable or closed, never out of step:
// - a transport failure passes up (the transport has reset the connection);
// - a reply that is no SMB message, matches no request in flight (an unknown
//   or repeated MID) or cannot be read as the reply of its request: the
//   connection is dropped (ids cleared, socket closed) and SMBError(-1,
//   "Invalid packet" / "Unexpected packet") is raised.
// After either, nothing is in flight any more. An error status in a reply is
// no failure of the window: the caller reads it from the request's response.
// The destructor drains what is still in flight (see drain()).
//
// Not thread-safe by itself; one thread drives a window.
class RequestWindow {
 public:
  RequestWindow(SMBConnection& connection, std::size_t depth);
  ~RequestWindow();
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  std::size_t depth() const { return depth_; }
  std::size_t inFlight() const { return slots_.size(); }
  bool full() const { return slots_.size() >= depth_; }
  bool empty() const { return slots_.empty(); }

  // Sends request; the window must not be full. The request (with the
  // response it embeds) must stay alive and untouched until takeOldest() hands
  // it back or the window is drained. A failure to send drops the connection.
  void send(SMBRequest& request);

  // Waits until the reply to the oldest request in flight has been read into
  // that request's response and hands the request back; it leaves the window.
  // Replies to later requests that arrive first are read into theirs.
  SMBRequest& takeOldest();

  // Reads and discards the replies to everything in flight, so that the next
  // request on the connection reads its own reply. Never throws: when this
  // fails, the connection is dropped instead.
  void drain() noexcept;

 private:
  struct Slot {
    SMBRequest* request;
    uint16_t mid;
    bool arrived;
  };

  void receiveOne();
  Slot* slotFor(const Buffer& message);
  void drop() noexcept;

  SMBConnection& connection_;
  std::unique_lock<std::recursive_mutex> lock_;
  const std::size_t depth_;
  std::size_t sent_ = 0;  // requests sent so far: the next MID
  std::deque<Slot> slots_;
  Buffer out_;  // the message being sent
  Buffer in_;   // the message received
};

}  // namespace com_tobrant
