#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "smb/smb_connection.h"

namespace com_tobrant {

// (bytes done, total bytes) -> false asks the transfer to stop.
using ProgressFunction = std::function<bool(uint64_t, uint64_t)>;
// (byte count, bytes or null when the count is 0) -> false stops the read.
using SinkFunction = std::function<bool(uint64_t, const uint8_t*)>;

std::string joinPath(const std::string& left, const std::string& right);
std::string parentPath(const std::string& path);
std::string fileNameFromPath(const std::string& path);

// One file or folder of an SMB share, made from an smb URL
// (smb://user:password@host/share/path), from a parent folder, or from a
// listing entry. Every operation runs on the caller's thread and connects the
// shared connection on demand (when its tid() is 0).
//
// Not thread-safe: one thread uses an object at a time. Objects derived from
// one another share one connection; the multi-request operations (findFiles,
// listFiles, exists, createDirectories, write, download, read) hold the
// connection's mutex from start to end so that another thread's requests never
// interleave with theirs. Transfers (write, upload, download, read) keep up to
// transferDepth() READ_ANDX or uploadDepth() WRITE_ANDX requests in flight (RequestWindow):
// a failure or a stop drains or drops them, so the connection is left usable
// or closed, never with a reply still to come. Errors: SMBError for refused requests and the file's
// own checks; boost::system::system_error for local files, cancellation
// (errc::operation_canceled) and a folder given to download
// (errc::is_a_directory); the connection's errors pass through.
class SMBFile {
 public:
  // A null url gives a detached object (no connection, empty path). Raises
  // SMBError(-1, "Invalid URL specified" / "Invalid protocol specified" /
  // "Unknown connection").
  SMBFile(const char* url, bool isDirectory);
  SMBFile(const std::wstring& url, bool isDirectory);
  // A child of parent, sharing its connection.
  SMBFile(const SMBFile& parent, const std::string& name, bool isDirectory);
  // A listing entry (no connection; the path is the name).
  SMBFile(std::string name, uint16_t attributes, boost::posix_time::ptime created,
          boost::posix_time::ptime accessed, boost::posix_time::ptime written, uint64_t size,
          uint64_t allocationSize);
  SMBFile(const SMBFile& other);
  // Takes other's handle along: other no longer closes it.
  SMBFile(SMBFile&& other) noexcept;
  SMBFile& operator=(SMBFile&& other) noexcept;
  SMBFile& operator=(const SMBFile&) = delete;
  // Closes an open handle; never throws.
  virtual ~SMBFile();

  // The shared connection, connected first when connect is set and its
  // tid() is 0.
  std::shared_ptr<SMBConnection>& connection(bool connect);

  bool isDirectory() const { return (attributes_ & 0x10) != 0; }
  // Tests the path on the server and refreshes attributes, times and sizes;
  // the share root always exists.
  bool exists();
  // Appends the folder's entries matching pattern ("*") and sorts out: folders
  // first, then names byte by byte. A file (not a folder) with a path sends
  // nothing. Names that cannot be path components are dropped.
  void listFiles(std::vector<std::shared_ptr<SMBFile>>& out, const char* pattern);
  // The search behind listFiles and exists; "not found" gives no entries.
  void findFiles(std::vector<std::shared_ptr<SMBFile>>& out, const std::string& pattern);
  // The same search a page at a time, unsorted: onPage gets each page's
  // entries (it may take them out of the vector) while the server makes the
  // next page. An exception from onPage ends the search and passes up.
  using PageFunction = std::function<void(std::vector<std::shared_ptr<SMBFile>>& page)>;
  void findPages(const std::string& pattern, const PageFunction& onPage);
  // The folder's entries matching pattern ("*") a page at a time, as
  // findPages hands them on; a file (not a folder) with a path sends nothing.
  void listPages(const char* pattern, const PageFunction& onPage);
  // Creates this folder and its missing parents.
  void createDirectory();
  void createDirectories(const std::string& path);
  void ntCreate(uint32_t desiredAccess, uint32_t shareAccess, uint32_t createDisposition);
  void open(bool forWrite);
  void close();
  // Deletes the folder or file. A wildcard name that the server refuses to
  // delete in one request is done by deleting each matching file.
  void remove();
  SMBFile rename(const std::string& newName, bool sameDirectory);
  // Renames the file, in its folder, to newName (a name, no path), replacing
  // the file the folder holds under that name in one step: the folder holds
  // the old file or this one under newName at every moment, never neither.
  // The device picks the file it replaces as it matches names (in any letter
  // case), so the caller gives the name exactly as the folder lists it: smbd
  // then replaces that file and leaves another letter case alone. Sent as
  // SMB1's pass-through rename information (TRANS2 SET_PATH_INFORMATION,
  // level 1010, ReplaceIfExists) where the server announced
  // CAP_INFOLEVEL_PASSTHRU. smbd renames no hidden file so (a name that
  // begins with a dot, or the hidden attribute): STATUS_NO_SUCH_FILE. Throws
  // SMBError: refusesOneStepReplace() tells a device that does not rename
  // so at all (the caller then replaces in steps of its own); a refused
  // rename leaves both files as they were.
  SMBFile renameReplacing(const std::string& newName);
  // Sets the attributes of the path; access denied is not raised.
  void setInformation();
  // Writes size bytes of in into the file, replacing its content. A stream
  // that runs dry or a progress function answering false removes the remote
  // file and raises operation_canceled; a write the server refuses removes it
  // too (while the connection lasts) and raises its SMBError.
  void write(std::FILE* in, uint64_t size, bool createParents, const ProgressFunction& progress);
  // The same into the file this object has open for writing (ntCreate), as
  // made: the bytes go through that handle, which is closed after them.
  void writeOpened(std::FILE* in, uint64_t size, const ProgressFunction& progress);
  void upload(const std::string& localPath, bool createParents, const ProgressFunction& progress);
  // Copies the whole file into localPath. A folder (or the share root) raises
  // is_a_directory before anything is opened or created. Every failure removes
  // the partial local file: a local write failure raises io_error, or for a
  // full disk no_space_on_device (EDQUOT for a spent disk quota); a progress
  // function answering false raises
  // operation_canceled; a refused read its SMBError; a server that stops
  // sending data before the end SMBError(-1).
  void download(const std::string& localPath, const ProgressFunction& progress);
  // Reads [offset, offset + length) through the handle opened with open(false).
  void read(uint64_t offset, uint64_t length, const SinkFunction& sink, uint32_t chunkSize);
  void prependPath(const std::string& dir);

  const std::string& path() const { return path_; }
  uint16_t attributes() const { return attributes_; }
  void setAttributes(uint16_t attributes) { attributes_ = attributes; }
  boost::posix_time::ptime created() const { return created_; }
  boost::posix_time::ptime accessed() const { return accessed_; }
  boost::posix_time::ptime written() const { return written_; }
  uint64_t size() const { return size_; }
  uint64_t allocationSize() const { return allocationSize_; }
  uint16_t fid() const { return fid_; }
  bool isOpen() const { return fid_ != 0; }
  void setConnection(const std::shared_ptr<SMBConnection>& connection) { connection_ = connection; }

 private:
  void init(const std::string& url, bool isDirectory);
  SMBConnection& connected();
  void removeByListing();
  void removeWhileOpen();
  bool removeOnClose(const std::wstring& name);
  uint64_t writeFrom(std::FILE* in, uint64_t size, const ProgressFunction& progress);
  std::string checkedName() const;

  std::shared_ptr<SMBConnection> connection_;
  std::string path_;
  uint16_t attributes_ = 0;
  boost::posix_time::ptime created_;
  boost::posix_time::ptime accessed_;
  boost::posix_time::ptime written_;
  uint64_t size_ = 0;
  uint64_t allocationSize_ = 0;
  uint16_t fid_ = 0;
};

}  // namespace com_tobrant
