// SMBFile: construction, connection, listing and the single-request operations.
#include "smb/smb_file.h"
#include "smb/smb_file_info.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/url.h"
#include "smb/close.h"
#include "smb/connection_factory.h"
#include "smb/delete.h"
#include "smb/find2.h"
#include "smb/negotiate.h"
#include "smb/nt_create.h"
#include "smb/rename.h"
#include "smb/set_path_information.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "platform/text_conversions.h"

namespace com_tobrant {
namespace {

// Folders first, then names as unsigned bytes (std::string compares so).
bool compareListingEntries(const std::shared_ptr<SMBFile>& a, const std::shared_ptr<SMBFile>& b) {
  if (a->isDirectory() != b->isDirectory()) return a->isDirectory();
  const std::string& pa = a->path();
  const std::string& pb = b->path();
  const std::size_t sa = pa.rfind('/');
  const std::size_t sb = pb.rfind('/');
  return std::string_view(pa).substr(sa == std::string::npos ? 0 : sa + 1) <
         std::string_view(pb).substr(sb == std::string::npos ? 0 : sb + 1);
}

// The same for entries of one folder: their paths share the folder's, so they
// compare as their names do, without looking for the names.
bool compareEntriesOfOneFolder(const std::shared_ptr<SMBFile>& a, const std::shared_ptr<SMBFile>& b) {
  if (a->isDirectory() != b->isDirectory()) return a->isDirectory();
  return a->path() < b->path();
}

bool isNotFound(uint32_t status) {
  return status == status::kNoSuchFile || status == status::kObjectPathNotFound ||
         status == status::kObjectNameNotFound;
}

bool hasWildcard(const std::string& path) { return path.find_first_of("*?") != std::string::npos; }

}  // namespace

SMBFile::SMBFile(const char* url, bool isDirectory) : attributes_(isDirectory ? 0x10 : 0) {
  if (url) init(url, isDirectory);
}

SMBFile::SMBFile(const std::wstring& url, bool isDirectory) { init(utf32ToUtf8(url), isDirectory); }

SMBFile::SMBFile(const SMBFile& parent, const std::string& name, bool isDirectory)
    : connection_(parent.connection_),
      path_(joinPath(parent.path_, name)),
      attributes_(isDirectory ? 0x10 : 0) {}

SMBFile::SMBFile(std::string name, uint16_t attributes, boost::posix_time::ptime created,
                 boost::posix_time::ptime accessed, boost::posix_time::ptime written, uint64_t size,
                 uint64_t allocationSize)
    : path_(std::move(name)),
      attributes_(attributes),
      created_(created),
      accessed_(accessed),
      written_(written),
      size_(size),
      allocationSize_(allocationSize) {}

SMBFile::SMBFile(const SMBFile& other)
    : connection_(other.connection_),
      path_(other.path_),
      attributes_(other.attributes_),
      created_(other.created_),
      accessed_(other.accessed_),
      written_(other.written_),
      size_(other.size_),
      allocationSize_(other.allocationSize_),
      fid_(other.fid_) {}

SMBFile::SMBFile(SMBFile&& other) noexcept
    : connection_(std::move(other.connection_)),
      path_(std::move(other.path_)),
      attributes_(other.attributes_),
      created_(other.created_),
      accessed_(other.accessed_),
      written_(other.written_),
      size_(other.size_),
      allocationSize_(other.allocationSize_),
      fid_(other.fid_) {
  other.fid_ = 0;
}

SMBFile& SMBFile::operator=(SMBFile&& other) noexcept {
  if (this == &other) return *this;
  connection_ = std::move(other.connection_);
  other.connection_.reset();
  path_ = std::move(other.path_);
  other.path_.clear();
  attributes_ = other.attributes_;
  created_ = other.created_;
  accessed_ = other.accessed_;
  written_ = other.written_;
  size_ = other.size_;
  allocationSize_ = other.allocationSize_;
  fid_ = other.fid_;
  other.fid_ = 0;
  return *this;
}

SMBFile::~SMBFile() {
  // A handle dies with its session: with the tree gone there is nothing to
  // close, and a destructor does not reconnect just to send a stale FID.
  if (fid_ == 0 || !connection_ || connection_->tid() == 0) return;
  try {
    close();
  } catch (...) {
    // Never raise from a destructor; the server drops the handle with the session.
  }
}

void SMBFile::init(const std::string& url, bool isDirectory) {
  std::string scheme, user, password, host, port, pathPart;
  const bool hasPath = Url::parse(url, scheme, user, password, host, port, pathPart);
  if (!hasPath || pathPart.empty()) throwSMBError(-1, "Invalid URL specified");
  if (scheme != "smb") throwSMBError(-1, "Invalid protocol specified");
  const std::size_t slash = pathPart.find('/');
  const std::string share = pathPart.substr(0, slash);
  if (share.empty()) throwSMBError(-1, "Invalid URL specified");
  connection_ = std::shared_ptr<SMBConnection>(createConnection(Url::compose(scheme, user, password, host, port, share)));
  if (!connection_) throwSMBError(-1, "Unknown connection");
  path_ = slash == std::string::npos ? std::string() : pathPart.substr(slash + 1);
  while (!path_.empty() && path_.back() == '/') path_.pop_back();
  attributes_ = isDirectory ? 0x10 : 0;
}

SMBConnection& SMBFile::connected() {
  if (!connection_) throwSMBError(-1, "Unknown connection");
  std::lock_guard<std::recursive_mutex> lock(connection_->mutex());
  if (connection_->tid() == 0) connection_->connect();
  return *connection_;
}

std::shared_ptr<SMBConnection>& SMBFile::connection(bool connect) {
  if (connect) connected();
  return connection_;
}

bool SMBFile::exists() {
  if (path_.empty()) {
    connected();
    return true;
  }
  std::vector<std::shared_ptr<SMBFile>> entries;
  findFiles(entries, path_);
  if (entries.empty()) return false;
  const SMBFile& first = *entries.front();
  attributes_ = first.attributes_;
  created_ = first.created_;
  accessed_ = first.accessed_;
  written_ = first.written_;
  size_ = first.size_;
  allocationSize_ = first.allocationSize_;
  return true;
}

void SMBFile::listFiles(std::vector<std::shared_ptr<SMBFile>>& out, const char* pattern) {
  if (!isDirectory() && !path_.empty()) return;
  const std::size_t before = out.size();
  findFiles(out, joinPath(path_, pattern ? pattern : "*"));
  const auto added = out.begin() + static_cast<std::ptrdiff_t>(before);
  std::sort(added, out.end(), compareEntriesOfOneFolder);
  if (before == 0) return;
  std::sort(out.begin(), added, compareListingEntries);
  std::inplace_merge(out.begin(), added, out.end(), compareListingEntries);
}

void SMBFile::findFiles(std::vector<std::shared_ptr<SMBFile>>& out, const std::string& pattern) {
  findPages(pattern, [&out](std::vector<std::shared_ptr<SMBFile>>& page) {
    if (out.empty()) {
      out.swap(page);
      return;
    }
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  });
}

void SMBFile::listPages(const char* pattern, const PageFunction& onPage) {
  if (!isDirectory() && !path_.empty()) return;
  findPages(joinPath(path_, pattern ? pattern : "*"), onPage);
}

// Each page's request goes out before the page in hand is read and handed
// on: the server makes the next page while this side works on the last one.
// One request is in flight at a time, and every reply asked for is read
// before the search ends, whatever happens on this side.
void SMBFile::findPages(const std::string& pattern, const PageFunction& onPage) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  auto page = std::make_unique<Find2Transaction>(pattern, Find2Transaction::kDirectoryInfo);
  page->deferEntries();
  uint32_t replyStatus = 0;
  page->send(connection, &replyStatus);
  if (isNotFound(replyStatus)) return;
  if (replyStatus != status::kSuccess) throwSMBError(replyStatus);

  // Every entry lies in the folder the pattern names.
  const std::string folder = parentPath(pattern);
  std::vector<std::shared_ptr<SMBFile>> entries;
  auto handOn = [&](Find2Transaction& done) {
    entries.clear();
    done.readEntries(entries, folder);
    for (auto& entry : entries) entry->connection_ = connection_;
    onPage(entries);
  };
  while (!page->endOfSearch()) {
    auto next = std::make_unique<Find2Transaction>(page->searchId(), Find2Transaction::kDirectoryInfo);
    next->deferEntries();
    next->transmit(connection);
    try {
      handOn(*page);
    } catch (...) {
      // The next page is on its way: read it, so that the connection's next
      // request gets its own reply; when that fails too, the connection goes.
      try {
        next->receive(connection);
      } catch (...) {
        connection.reset();
      }
      throw;
    }
    next->receive(connection);
    // A page without entries that does not end the search would repeat for ever.
    if (next->searchCount() == 0 && !next->endOfSearch()) throwSMBError(-1, "Invalid packet");
    page = std::move(next);
  }
  handOn(*page);
}

void SMBFile::createDirectory() {
  if (!isDirectory()) throwSMBError(-1, "Not a directory");
  createDirectories(path_);
}

void SMBFile::createDirectories(const std::string& path) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  const std::string parent = parentPath(path);
  if (!parent.empty()) {
    SMBFile parentFolder(nullptr, true);
    parentFolder.connection_ = connection_;
    parentFolder.path_ = parent;
    if (!parentFolder.exists()) createDirectories(parent);
  }
  SMBFile folder(nullptr, true);
  folder.connection_ = connection_;
  folder.path_ = path;
  folder.ntCreate(nt_create::kReadData, nt_create::kShareAll, nt_create::kFileCreate);
}

void SMBFile::ntCreate(uint32_t desiredAccess, uint32_t shareAccess, uint32_t createDisposition) {
  SMBConnection& connection = connected();
  SMBNTCreateRequest request(utf8ToUtf32(path_), desiredAccess, shareAccess, createDisposition, attributes_);
  request.send(connection);
  const SMBNTCreateResponse& reply = request.reply();
  fid_ = reply.fid;
  // The file's times as the server gives them to every listing after.
  if (reply.creationTime != 0) created_ = fileTimeToPoint(reply.creationTime);
  if (reply.lastWriteTime != 0) written_ = fileTimeToPoint(reply.lastWriteTime);
}

void SMBFile::open(bool forWrite) {
  if (forWrite) {
    ntCreate(nt_create::kGenericWrite, nt_create::kShareRead, nt_create::kFileOverwriteIf);
  } else {
    ntCreate(nt_create::kGenericRead, nt_create::kShareRead, nt_create::kFileOpen);
  }
}

void SMBFile::close() {
  SMBConnection& connection = connected();
  SMBCloseRequest(fid_).send(connection);
  fid_ = 0;
}

void SMBFile::remove() {
  SMBConnection& connection = connected();
  const std::wstring name = utf8ToUtf32(path_);
  if (isDirectory()) {
    SMBDeleteDirectoryRequest(name).send(connection);
    return;
  }
  if (!hasWildcard(fileNameFromPath(path_)) && removeOnClose(name)) return;
  uint32_t replyStatus = 0;
  SMBDeleteRequest(name).send(connection, &replyStatus);
  if (replyStatus == status::kObjectNameInvalid && hasWildcard(fileNameFromPath(path_))) {
    removeByListing();
    return;
  }
  if (replyStatus != status::kSuccess) throwSMBError(replyStatus);
}

// Deletes the file by opening it for deletion, sharing it with every other
// open that allows deletion (a reader of another client, a handle the server
// still keeps for a session that broke), and closing it: the server removes
// it when the last handle closes. A plain DELETE opens the file internally
// sharing nothing and so meets a sharing violation from any such open.
// False when the server refuses the open (a read-only file, a name it takes
// for a pattern): the caller tries a plain DELETE, which answers for itself.
bool SMBFile::removeOnClose(const std::wstring& name) {
  SMBConnection& connection = connected();
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  SMBNTCreateRequest open(name, nt_create::kDeleteAccess, nt_create::kShareAll, nt_create::kFileOpen, 0);
  open.setCreateOptions(nt_create::kNonDirectoryFile | nt_create::kDeleteOnClose);
  uint32_t replyStatus = 0;
  open.send(connection, &replyStatus);
  if (replyStatus != status::kSuccess) return false;
  SMBCloseRequest(open.reply().fid).send(connection);
  return true;
}

// The server refuses wildcard deletes: delete each matching file instead
// (folders are never matched by a file delete).
void SMBFile::removeByListing() {
  std::vector<std::shared_ptr<SMBFile>> matches;
  findFiles(matches, path_);
  for (const auto& match : matches) {
    if (!match->isDirectory()) match->remove();
  }
}

SMBFile SMBFile::rename(const std::string& newName, bool sameDirectory) {
  std::string newPath = newName;
  if (sameDirectory) newPath = joinPath(parentPath(path_), newName);
  SMBConnection& connection = connected();
  SMBRenameRequest(path_, newPath).send(connection);
  SMBFile renamed(*this);
  renamed.path_ = newPath;
  renamed.fid_ = 0;
  return renamed;
}

SMBFile SMBFile::renameReplacing(const std::string& newName) {
  if (newName.empty() || newName.find_first_of("/\\") != std::string::npos)
    throwSMBError(status::kObjectNameInvalid, ("Not a name in the folder: " + newName).c_str());
  SMBConnection& connection = connected();
  if (!(connection.capabilities & capability::kInfoLevelPassthru))
    throwSMBError(status::kNotSupported, "The device does not replace a file in one step");
  // As smbclient's `rename SRC DST -f` asks it, but for the new name, which
  // is a bare name: smbd refuses one with a folder in it.
  SMBRenameInfo info;
  info.replaceIfExists = true;
  info.newName = newName;
  SetPathInformationTransaction rename(path_, SetInformationTransaction::kPassThroughRename, &info);
  uint32_t replyStatus = 0;
  rename.send(connection, &replyStatus);
  if (replyStatus != status::kSuccess) throwSMBError(replyStatus);
  SMBFile renamed(*this);
  renamed.path_ = joinPath(parentPath(path_), newName);
  renamed.fid_ = 0;
  return renamed;
}

void SMBFile::setInformation() {
  SMBBasicInfo info;
  info.extFileAttributes = attributes_ != 0 ? attributes_ : 0x00000080;
  SMBConnection& connection = connected();
  SetPathInformationTransaction transaction(path_, SetPathInformationTransaction::kBasicInfo, &info);
  uint32_t replyStatus = 0;
  transaction.send(connection, &replyStatus);
  if (replyStatus == status::kSuccess || replyStatus == status::kAccessDenied) return;
  throwSMBError(replyStatus);
}

void SMBFile::prependPath(const std::string& dir) { path_ = joinPath(dir, path_); }

}  // namespace com_tobrant
