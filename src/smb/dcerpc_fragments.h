#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace com_tobrant {

// The largest DCE/RPC reply (all fragments, headers included) the client
// takes: room for thousands of shares, while a server that keeps sending
// fragments cannot make it hold more.
constexpr std::size_t kMaxDceRpcReplyBytes = 1024 * 1024;

// Joins the response PDUs of one DCE/RPC call as a pipe delivers them, in
// pieces of any size: fragments back to back, each with its 24-byte header,
// the first marked first and the last marked last, all of one call id,
// without authentication trailers. The stub bytes of the fragments are
// joined as they come.
//
// add() raises std::runtime_error for what the client cannot take: a fault or
// another packet type, a fragment out of sequence, of another call, with an
// authentication trailer or a length below its header, big-endian data,
// bytes after the last fragment, or more than maxBytes in all.
//
// Threads: one at a time.
class DceRpcResponseReader {
 public:
  explicit DceRpcResponseReader(std::size_t maxBytes = kMaxDceRpcReplyBytes) : maxBytes_(maxBytes) {}

  // Takes the next bytes; true once the fragment marked last is whole.
  bool add(const uint8_t* data, std::size_t size);
  bool add(const std::vector<uint8_t>& bytes) { return add(bytes.data(), bytes.size()); }
  bool complete() const { return complete_; }
  // The joined stub of the whole fragments so far.
  const std::vector<uint8_t>& stub() const { return stub_; }

 private:
  // Reads whole fragments off the front of pending_.
  void takeFragments();

  std::size_t maxBytes_;
  std::size_t total_ = 0;
  std::size_t fragments_ = 0;
  uint32_t callId_ = 0;
  bool complete_ = false;
  std::vector<uint8_t> pending_;  // the start of a fragment still incomplete
  std::vector<uint8_t> stub_;
};

}  // namespace com_tobrant
