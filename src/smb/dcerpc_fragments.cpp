/*
 * Joins reply fragments as the bytes arrive. add() counts each piece against the limit and appends
 * it to pending_; takeFragments() then checks the headers at the front, moves the stub bytes to
 * stub_ and erases what it used up. A reader that has thrown must be dropped, since pending_ may
 * still hold fragments already joined.
 */
#include "smb/dcerpc_fragments.h"

#include <stdexcept>
#include <string>

#include "smb/detail/byte_view.h"

namespace com_tobrant {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kPacketResponse = 2;
constexpr uint8_t kPacketFault = 3;
constexpr uint8_t kFirstFragment = 0x01;
constexpr uint8_t kLastFragment = 0x02;
constexpr std::size_t kCommonHeader = 16;
constexpr std::size_t kResponseHeader = 24;  // common header, allocation hint, context id, cancel count

[[noreturn]] void refuse(const char* why) { throw std::runtime_error(std::string("DCE/RPC reply ") + why); }

}  // namespace

bool DceRpcResponseReader::add(const uint8_t* data, std::size_t size) {
  if (size == 0) return complete_;
  if (complete_) refuse("has bytes after its last fragment");
  // total_ never exceeds maxBytes_, so this subtraction cannot wrap, while total_ + size could.
  if (size > maxBytes_ - total_) refuse("is larger than the client takes");
  total_ += size;
  pending_.insert(pending_.end(), data, data + size);
  takeFragments();
  return complete_;
}

void DceRpcResponseReader::takeFragments() {
  std::size_t at = 0;
  while (!complete_) {
    const detail::ByteView rest(pending_.data() + at, pending_.size() - at);
    // The common header is enough for the checks below, so a bad fragment is refused before its
    // body arrives.
    if (!rest.contains(0, kCommonHeader)) break;
    if (rest.u8(0) != kVersion) refuse("is of another protocol version");
    const uint8_t type = rest.u8(2);
    if (type == kPacketFault) refuse("is a fault");
    if (type != kPacketResponse) refuse("is not a response");
    const uint8_t flags = rest.u8(3);
    if (((flags & kFirstFragment) != 0) != (fragments_ == 0)) refuse("has its fragments out of sequence");
    if ((rest.u8(4) & 0xF0) != 0x10) refuse("is not little-endian");
    const std::size_t length = rest.u16(8);
    // Keeps the stub range below valid and at moving forward: a length of 40 gives 16 stub bytes,
    // 24 gives none.
    if (length < kResponseHeader) refuse("has a fragment shorter than its header");
    if (rest.u16(10) != 0) refuse("carries authentication");
    const uint32_t call = rest.u32(12);
    if (fragments_ == 0) callId_ = call;
    if (call != callId_) refuse("mixes the fragments of two calls");
    // Nothing of this fragment is counted yet, so the next add() checks its header again from the
    // start.
    if (!rest.contains(0, length)) break;
    stub_.insert(stub_.end(), rest.data() + kResponseHeader, rest.data() + length);
    ++fragments_;
    at += length;
    complete_ = (flags & kLastFragment) != 0;
  }
  if (complete_ && at != pending_.size()) refuse("has bytes after its last fragment");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace com_tobrant
