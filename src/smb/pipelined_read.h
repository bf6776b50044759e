#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace com_tobrant {

class SMBConnection;

// One byte range of an open file to read with READ_ANDX.
struct ReadRange {
  uint16_t fid = 0;
  bool largeRead = false;  // the server allows reads beyond 64 KiB
  uint64_t begin = 0;
  uint64_t end = 0;
  // Bytes each request asks for, at most what the request can express
  // (0x1FFFF with large reads, 0xFFFF without); the last request asks for what
  // is left. 0: READ_ANDX's default count (130048 bytes with large reads,
  // 64512 without).
  uint32_t chunk = 0;
};

// Bytes of the file in file order: (bytes, count) -> false stops the read.
using ChunkConsumer = std::function<bool(const uint8_t*, std::size_t)>;

// Reads range through the connection with up to transferDepth(connection)
// READ_ANDX requests in flight, and hands each reply's bytes to consume in
// file order, until end is reached or consume answers false. Returns the
// position reached.
//
// No request asks for bytes past end, and a reply with more bytes than its
// request asked for is refused (SMBError(-1, "Invalid packet"), the connection
// dropped), so consume never sees a byte outside the range. A reply with
// fewer bytes than asked for ends the requests sent after it: they are
// drained and reading goes on right after the bytes received. Failures, each after what was in flight has been drained or the
// connection dropped (see RequestWindow): a reply with an error status raises
// SMBError with that status; a reply with no bytes before end raises
// SMBError(-1, "Unexpected end of file") (a request is never repeated for
// ever); whatever consume raises passes up; transport errors pass up.
// The caller holds the connection's mutex or lets the window take it.
uint64_t readPipelined(SMBConnection& connection, const ReadRange& range, const ChunkConsumer& consume);

}  // namespace com_tobrant
