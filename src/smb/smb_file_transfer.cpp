// SMBFile transfers: write / upload to the server, download and ranged reads.
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "smb/negotiate.h"
#include "smb/nt_create.h"
#include "smb/read.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/write.h"

namespace com_tobrant {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void throwCondition(boost::system::errc::errc_t condition) {
  throw boost::system::system_error(boost::system::errc::make_error_code(condition));
}

constexpr uint32_t kLargeChunk = 130048;
constexpr uint32_t kSmallReadChunk = 0xFC00;

}  // namespace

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
  ntCreate(nt_create::kGenericWrite, nt_create::kShareRead, nt_create::kFileOverwriteIf);

  SMBConnection& session = connected();
  SMBWriteRequest request(fid_);
  request.setLargeWrite((session.capabilities & capability::kLargeWrite) != 0);
  std::vector<uint8_t> chunk(request.maxChunk());
  if (progress) progress(0, size);
  uint64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), size - done));
    const std::size_t got = in ? std::fread(chunk.data(), 1, want, in) : 0;
    if (got == 0) break;  // the stream ran dry: the transfer is incomplete
    request.setOffset(done);
    request.setData(chunk.data(), got);
    request.send(session);
    done += got;
    if (progress && !progress(done, size)) break;
  }
  close();
  if (done < size) {
    try {
      remove();
    } catch (const std::exception&) {
      // The cancellation is what the caller must hear about.
    }
    throwCondition(boost::system::errc::operation_canceled);
  }
}

void SMBFile::upload(const std::string& localPath, bool createParents, const ProgressFunction& progress) {
  boost::system::error_code ec;
  const boost::filesystem::file_status state = boost::filesystem::status(localPath, ec);
  if (ec || !boost::filesystem::exists(state)) throwCondition(boost::system::errc::no_such_file_or_directory);
  FilePtr in(std::fopen(localPath.c_str(), "rb"));
  if (!in) throw boost::system::system_error(errno, boost::system::generic_category());
  if (std::fseek(in.get(), 0, SEEK_END) != 0) throwCondition(boost::system::errc::io_error);
  const long end = std::ftell(in.get());
  if (end < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) throwCondition(boost::system::errc::io_error);
  write(in.get(), static_cast<uint64_t>(end), createParents, progress);
}

void SMBFile::download(const std::string& localPath, const ProgressFunction& progress) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  const bool found = exists();
  // A server lets a folder be opened and read as no bytes; that must not pass
  // for a downloaded empty file. The share root is always a folder. A missing
  // path goes on to the open, whose refusal carries the server's status.
  if (path_.empty() || (found && isDirectory())) throwCondition(boost::system::errc::is_a_directory);
  ntCreate(nt_create::kGenericRead, nt_create::kShareRead, nt_create::kFileOpen);
  FilePtr out(std::fopen(localPath.c_str(), "wb"));
  if (!out) throwCondition(boost::system::errc::io_error);

  // A local write failure removes the partial file, so that it can never pass
  // for a complete one; a failure of the server leaves it (with the handle
  // still in fid_), as callers expect.
  auto failLocal = [&](boost::system::errc::errc_t condition) {
    out.reset();
    std::remove(localPath.c_str());
    throwCondition(condition);
  };
  SMBConnection& session = connected();
  SMBReadRequest request(fid_);
  request.setLargeRead((session.capabilities & capability::kLargeRead) != 0);
  bool keep = progress ? progress(0, size_) : true;
  uint64_t done = 0;
  while (keep && done < size_) {
    request.setOffset(done);
    request.send(session);
    const std::vector<uint8_t>& data = request.reply().data;
    if (data.empty()) throwSMBError(-1, "Unexpected end of file");  // never repeat the same request for ever
    if (std::fwrite(data.data(), 1, data.size(), out.get()) != data.size()) {
      failLocal(boost::system::errc::io_error);
    }
    done += data.size();
    keep = progress ? progress(done, size_) : true;
  }
  if (std::fflush(out.get()) != 0) failLocal(boost::system::errc::io_error);
  close();
  if (std::fclose(out.release()) != 0) failLocal(boost::system::errc::io_error);
  if (!keep && done < size_) failLocal(boost::system::errc::operation_canceled);
}

void SMBFile::read(uint64_t offset, uint64_t length, const SinkFunction& sink, uint32_t chunkSize) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  SMBReadRequest request(fid_);
  const bool large = (connection.capabilities & capability::kLargeRead) != 0;
  request.setLargeRead(large);
  uint32_t chunk = chunkSize != 0 ? chunkSize : (large ? kLargeChunk : kSmallReadChunk);
  if (chunk > 0x1FFFF || (!large && chunk > 0xFFFF)) chunk = large ? kLargeChunk : kSmallReadChunk;
  uint64_t position = offset;
  bool keep = true;
  while (keep && position < offset + length) {
    request.setOffset(position);
    request.setCount(static_cast<uint32_t>(std::min<uint64_t>(offset + length - position, chunk)));
    request.send(connection);
    const std::vector<uint8_t>& data = request.reply().data;
    if (data.empty()) throwSMBError(-1, "Unexpected end of file");
    keep = sink ? sink(data.size(), data.data()) : true;
    position += data.size();
  }
}

}  // namespace com_tobrant
