#include "smb/request_window.h"

#include <algorithm>
#include <stdexcept>

#include "smb/detail/byte_view.h"
#include "smb/reply_deadline.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "smb/smb_message.h"

namespace com_tobrant {

std::size_t transferDepth(const SMBConnection& connection) {
  return std::clamp<std::size_t>(connection.maxMpxCount(), 1, kMaxRequestsInFlight);
}

std::size_t uploadDepth(const SMBConnection& connection) {
  return std::clamp<std::size_t>(connection.maxMpxCount(), 1, kMaxWritesInFlight);
}

RequestWindow::RequestWindow(SMBConnection& connection, std::size_t depth)
    : connection_(connection),
      lock_(connection.mutex()),
      depth_(std::clamp<std::size_t>(depth, 1, std::max(kMaxRequestsInFlight, kMaxWritesInFlight))) {}

RequestWindow::~RequestWindow() { drain(); }

void RequestWindow::send(SMBRequest& request) {
  if (full()) throw std::logic_error("RequestWindow::send on a full window");
  // MIDs count up from 1 (never 0, nor 0xFFFF, which oplock breaks carry) and
  // are reused only after 65534 requests, so a stray reply to an earlier
  // request is found out as one to no request in flight.
  const uint16_t mid = depth_ == 1 ? 1 : static_cast<uint16_t>(sent_ % 0xFFFE + 1);
  try {
    request.transmit(connection_, mid, out_);
  } catch (...) {
    // A message may have gone out in part: nothing can follow it. A window of
    // one fails as send() does (a transport whose write broke has reset the
    // connection itself), with nothing in flight to lose.
    if (depth_ > 1) drop();
    throw;
  }
  ++sent_;
  slots_.push_back({&request, mid, false});
}

SMBRequest& RequestWindow::takeOldest() {
  if (slots_.empty()) throw std::logic_error("RequestWindow::takeOldest with nothing in flight");
  while (!slots_.front().arrived) receiveOne();
  SMBRequest& request = *slots_.front().request;
  slots_.pop_front();
  return request;
}

void RequestWindow::drain() noexcept {
  try {
    while (!slots_.empty()) takeOldest();
  } catch (...) {
    drop();  // nothing may read the replies still on their way
  }
}

void RequestWindow::receiveOne() {
  ReplyDeadline deadline;  // oplock breaks before the reply count against it
  for (;;) {
    in_.clear();
    try {
      connection_.readWithin(in_, deadline);
      Slot* slot = slotFor(in_);
      if (!slot) continue;  // an oplock break: the server expects no answer
      slot->request->response()->parse(in_);
      slot->arrived = true;
      return;
    } catch (const SMBComLockingCommand&) {
      // The same, found by the reply's own parser (window of one).
    } catch (...) {
      // A window of one fails as send() does: the transport has reset the
      // connection where its stream broke, and a reply read whole but refused
      // leaves nothing behind it. With more in flight the stream cannot be
      // trusted any more.
      if (depth_ == 1) {
        slots_.clear();
      } else {
        drop();
      }
      throw;
    }
  }
}

// The request in flight that message answers; null for an oplock break.
RequestWindow::Slot* RequestWindow::slotFor(const Buffer& message) {
  // A window of one pairs the reply by its command alone, as send() does; the
  // reply's parser refuses anything else.
  if (depth_ == 1) return &slots_.front();
  const detail::ByteView view(message);
  if (!view.contains(0, kSmbHeaderSize) || view.u8(0) != 0xFF || view.u8(1) != 'S' || view.u8(2) != 'M' ||
      view.u8(3) != 'B') {
    throwInvalidPacket();
  }
  if (view.u8(4) == command::kLockingAndX) return nullptr;
  const uint16_t mid = view.u16(30);
  for (Slot& slot : slots_) {
    if (slot.mid == mid && !slot.arrived) return &slot;
  }
  throwSMBError(-1, "Unexpected packet");  // a reply to no request in flight
}

void RequestWindow::drop() noexcept {
  slots_.clear();
  connection_.reset();
}

}  // namespace com_tobrant
