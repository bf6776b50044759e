#include "smb/pipelined_read.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <memory>
#include <vector>

#include "smb/read.h"
#include "smb/request_window.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace com_tobrant {
namespace {

// READ_ANDX's default count as it goes on the wire, with and without large
// reads (the low 16 bits of 130048).
constexpr uint32_t kLargeDefault = SMBReadRequest::kDefaultCount;
constexpr uint32_t kSmallDefault = SMBReadRequest::kDefaultCount & 0xFFFF;

}  // namespace

uint64_t readPipelined(SMBConnection& connection, const ReadRange& range, const ChunkConsumer& consume) {
  // One request object per place in the window: the one sent next is never
  // one still in flight, and a reply stays in its request until taken. They
  // outlive the window, whose destructor may still read replies into them.
  const std::size_t depth = transferDepth(connection);
  std::vector<std::unique_ptr<SMBReadRequest>> requests;
  for (std::size_t i = 0; i < depth; ++i) {
    requests.push_back(std::make_unique<SMBReadRequest>(range.fid));
    requests.back()->setLargeRead(range.largeRead);
  }
  RequestWindow window(connection, depth);
  std::size_t sent = 0;
  uint64_t next = range.begin;  // where the next request reads
  uint64_t done = range.begin;  // bytes handed to consume end here
  bool keep = true;
  while (keep && done < range.end) {
    while (!window.full() && next < range.end) {
      SMBReadRequest& request = *requests[sent++ % requests.size()];
      request.setOffset(next);
      // Never past end: the reply may carry no more than was asked for, so
      // no byte beyond the range reaches consume.
      const uint32_t chunk = range.chunk != 0 ? range.chunk : range.largeRead ? kLargeDefault : kSmallDefault;
      request.setCount(static_cast<uint32_t>(std::min<uint64_t>(range.end - next, chunk)));
      try {
        window.send(request);
      } catch (const boost::system::system_error& e) {
        // Sending the next read request is part of reading the file: a
        // connection the device cut is the read cut off ("read: Connection
        // reset by peer"), never a write the user did not ask for.
        throw boost::system::system_error(e.code(), "read");
      }
      next += request.askedBytes();
    }
    auto& request = static_cast<SMBReadRequest&>(window.takeOldest());
    const SMBReadResponse& reply = request.reply();
    if (reply.status != status::kSuccess && reply.status != status::kMoreProcessingRequired) {
      throwSMBError(reply.status);  // the window drains the rest on its way out
    }
    // An empty reply would have the same request sent again for ever.
    if (reply.data.empty()) throwSMBError(-1, "Unexpected end of file");
    done = request.offset() + reply.data.size();
    keep = consume(reply.data.data(), reply.data.size());
    if (reply.data.size() != request.askedBytes()) {
      // The requests after this one read from the wrong place: drop their
      // replies and go on right after the bytes received.
      window.drain();
      next = done;
    }
  }
  window.drain();  // stopped early: nothing may stay in flight
  return done;
}

}  // namespace com_tobrant
