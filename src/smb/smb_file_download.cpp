// SMBFile reads: download into a local file and ranged reads, both with
// several READ_ANDX requests in flight (pipelined_read.h).
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "smb/detail/local_file.h"
#include "smb/negotiate.h"
#include "smb/nt_create.h"
#include "smb/pipelined_read.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"

namespace com_tobrant {
namespace {

constexpr uint32_t kLargeChunk = 130048;
constexpr uint32_t kSmallReadChunk = 0xFC00;

}  // namespace

void SMBFile::download(const std::string& localPath, const ProgressFunction& progress) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  const bool found = exists();
  // A server lets a folder be opened and read as no bytes; that must not pass
  // for a downloaded empty file. The share root is always a folder. A missing
  // path goes on to the open, whose refusal carries the server's status.
  if (path_.empty() || (found && isDirectory())) detail::throwCondition(boost::system::errc::is_a_directory);
  ntCreate(nt_create::kGenericRead, nt_create::kShareRead, nt_create::kFileOpen);
  errno = 0;
  detail::FilePtr out = detail::openLocalForWrite(localPath);
  if (!out) detail::throwWriteFailure();
  // Each reply's bytes go out in one write: through the stream's small buffer
  // every chunk took two.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);

  // Whatever ends the download before all bytes are there removes the partial
  // local file, so that it can never pass for a complete one. A failure of the
  // server leaves the handle in fid_ (the destructor closes it) while the
  // session lasts.
  auto removePartial = [&] {
    out.reset();
    std::remove(localPath.c_str());
  };
  bool keep = true;
  uint64_t done = 0;
  try {
    SMBConnection& session = connected();
    ReadRange range;
    range.fid = fid_;
    range.largeRead = (session.capabilities & capability::kLargeRead) != 0;
    range.end = size_;
    keep = progress ? progress(0, size_) : true;
    if (keep) {
      readPipelined(session, range, [&](const uint8_t* bytes, std::size_t count) {
        errno = 0;
        if (std::fwrite(bytes, 1, count, out.get()) != count) detail::throwWriteFailure();
        done += count;
        keep = progress ? progress(done, size_) : true;
        return keep;
      });
    }
    errno = 0;
    if (std::fflush(out.get()) != 0) detail::throwWriteFailure();
    close();
    errno = 0;
    if (std::fclose(out.release()) != 0) detail::throwWriteFailure();
  } catch (...) {
    removePartial();
    if (connection_->tid() == 0) fid_ = 0;  // the handle died with the session
    throw;
  }
  if (!keep && done < size_) {
    removePartial();
    detail::throwCondition(boost::system::errc::operation_canceled);
  }
}

void SMBFile::read(uint64_t offset, uint64_t length, const SinkFunction& sink, uint32_t chunkSize) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  ReadRange range;
  range.fid = fid_;
  range.largeRead = (connection.capabilities & capability::kLargeRead) != 0;
  uint32_t chunk = chunkSize != 0 ? chunkSize : (range.largeRead ? kLargeChunk : kSmallReadChunk);
  if (chunk > 0x1FFFF || (!range.largeRead && chunk > 0xFFFF)) chunk = range.largeRead ? kLargeChunk : kSmallReadChunk;
  range.chunk = chunk;
  range.begin = offset;
  range.end = offset + length;
  readPipelined(connection, range, [&](const uint8_t* bytes, std::size_t count) {
    return sink ? sink(count, bytes) : true;
  });
}

}  // namespace com_tobrant
