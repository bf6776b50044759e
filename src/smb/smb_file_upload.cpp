// SMBFile writes: write from a stream and upload of a local file, with several
// WRITE_ANDX requests in flight (RequestWindow).
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "smb/detail/local_file.h"
#include "smb/negotiate.h"
#include "smb/nt_create.h"
#include "smb/request_window.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"
#include "smb/write.h"

namespace com_tobrant {

void SMBFile::write(std::FILE* in, uint64_t size, bool createParents, const ProgressFunction& progress) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  const std::string parent = parentPath(path_);
  if (!parent.empty()) {
    SMBFile parentFolder(nullptr, true);
    parentFolder.setConnection(connection_);
    parentFolder.path_ = parent;
    if (!parentFolder.exists()) {
      if (!createParents) throwSMBError(-1, "Parent directory does not exist");
      createDirectories(parent);
    }
  }
  // Others may read the file, and delete it: a handle the server keeps for a
  // session that broke (the link gone, the server not told) must not keep
  // the next session from removing what the write left.
  ntCreate(nt_create::kGenericWrite, nt_create::kShareReadDelete, nt_create::kFileOverwriteIf);
  writeOpened(in, size, progress);
}

void SMBFile::writeOpened(std::FILE* in, uint64_t size, const ProgressFunction& progress) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  uint64_t done = 0;  // bytes the server has acknowledged, in file order
  try {
    done = writeFrom(in, size, progress);
  } catch (...) {
    // A refused write leaves a partial file that could pass for the whole:
    // while the connection lasts it is closed and removed (failures of that
    // ignored: the first error is the one to report). A connection that broke
    // took the handle with it and is not reopened for that.
    if (connection_->tid() != 0) {
      removeWhileOpen();
    } else {
      fid_ = 0;  // the handle died with the session
    }
    throw;
  }
  if (done < size) {
    // The cancellation is what the caller must hear about.
    removeWhileOpen();
    detail::throwCondition(boost::system::errc::operation_canceled);
  }
  close();
}

// Removes the file while this object still holds it open, so that the name
// removed is this very file's (the server matches names in any letter case:
// with the file gone, another of the name in another case would be taken
// for it), then closes it: the server deletes it with its last handle.
// Failures are ignored (the caller reports the first error).
void SMBFile::removeWhileOpen() {
  try {
    remove();
  } catch (const std::exception&) {
  }
  try {
    close();
  } catch (const std::exception&) {
  }
}

// The WRITE_ANDX requests of write(): up to uploadDepth() in flight; stops
// when the stream runs dry or progress answers false. Returns the bytes
// acknowledged.
uint64_t SMBFile::writeFrom(std::FILE* in, uint64_t size, const ProgressFunction& progress) {
  SMBConnection& session = connected();
  // A request's bytes are copied into its message when it is sent, so one
  // chunk buffer serves all; each place in the window has its own request
  // object, which keeps its reply until taken. They outlive the window, whose
  // destructor may still read replies into them.
  const std::size_t depth = uploadDepth(session);
  std::vector<std::unique_ptr<SMBWriteRequest>> requests;
  for (std::size_t i = 0; i < depth; ++i) {
    requests.push_back(std::make_unique<SMBWriteRequest>(fid_));
    requests.back()->setLargeWrite((session.capabilities & capability::kLargeWrite) != 0);
  }
  RequestWindow window(session, depth);
  std::vector<uint8_t> chunk(requests.front()->maxChunk());
  if (progress) progress(0, size);
  std::size_t sent = 0;
  uint64_t queued = 0;  // bytes sent
  uint64_t done = 0;
  bool dry = false;
  bool keep = true;
  while (keep) {
    while (!window.full() && queued < size && !dry) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), size - queued));
      const std::size_t got = in ? std::fread(chunk.data(), 1, want, in) : 0;
      if (got == 0) {
        dry = true;  // the stream ran dry: the transfer is incomplete
        break;
      }
      SMBWriteRequest& request = *requests[sent++ % requests.size()];
      request.setOffset(queued);
      request.setData(chunk.data(), got);
      window.send(request);
      queued += got;
    }
    if (window.empty()) break;
    const auto& request = static_cast<const SMBWriteRequest&>(window.takeOldest());
    const uint32_t replyStatus = request.reply().status;
    if (replyStatus != status::kSuccess && replyStatus != status::kMoreProcessingRequired) {
      throwSMBError(replyStatus);  // the window drains the rest on its way out
    }
    done += request.length();  // the count in the server's reply is not used
    if (progress && !progress(done, size)) keep = false;
  }
  return done;
}

void SMBFile::upload(const std::string& localPath, bool createParents, const ProgressFunction& progress) {
  boost::system::error_code ec;
  const boost::filesystem::file_status state = boost::filesystem::status(localPath, ec);
  if (ec || !boost::filesystem::exists(state)) detail::throwCondition(boost::system::errc::no_such_file_or_directory);
  detail::FilePtr in(std::fopen(localPath.c_str(), "rb"));
  if (!in) throw boost::system::system_error(errno, boost::system::generic_category());
  if (std::fseek(in.get(), 0, SEEK_END) != 0) detail::throwCondition(boost::system::errc::io_error);
  const long end = std::ftell(in.get());
  if (end < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) detail::throwCondition(boost::system::errc::io_error);
  write(in.get(), static_cast<uint64_t>(end), createParents, progress);
}

}  // namespace com_tobrant
