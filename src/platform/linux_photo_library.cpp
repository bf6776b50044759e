#include "platform/linux_photo_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/exif_date.h"
#include "platform/log.h"
#include "platform/photo_file_rules.h"
#include "platform/printable_text.h"
#include "platform/pictures_folder.h"

namespace halvio {
namespace {

std::string errorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::int64_t mtimeNanoseconds(const struct stat& st) { return nanoseconds(st.st_mtim); }

// Whether the open file, of size bytes, is not a JPEG (it does not start
// with a JPEG's start-of-image marker) or ends with a JPEG's end-of-image
// marker: a copy cut short lacks it.
bool endsWhole(int fd, std::uint64_t size) {
  unsigned char head[2] = {0, 0}, tail[2] = {0, 0};
  if (size < 2 || ::pread(fd, head, 2, 0) != 2) return true;
  if (head[0] != 0xFF || head[1] != 0xD8) return true;
  if (size < 4 || ::pread(fd, tail, 2, static_cast<off_t>(size - 2)) != 2) return false;
  return tail[0] == 0xFF && tail[1] == 0xD9;
}

// The EXIF date of an open photo file, from its first bytes.
std::optional<std::int64_t> readExifDate(int fd) {
  std::vector<unsigned char> prefix(kExifPrefixBytes);
  std::size_t have = 0;
  while (have < prefix.size()) {
    const ssize_t n = ::pread(fd, prefix.data() + have, prefix.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return exifDateOriginal(prefix.data(), have);
}

// One photo file opened for reading. A photo that cannot be opened keeps the
// reason and its listed size: reads fail, so a reader of its bytes sees a
// short stream rather than an empty photo.
class FileReader : public PhotoReader {
 public:
  FileReader(const std::string& path, std::uint64_t listedSize) : m_size(listedSize) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0) {
      m_error = errorText(errno);
      return;
    }
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      m_error = "not a regular file";
      ::close(m_fd);
      m_fd = -1;
      return;
    }
    m_size = static_cast<std::uint64_t>(st.st_size);
    m_modified = mtimeNanoseconds(st);
    m_changed = nanoseconds(st.st_ctim);
    m_file = static_cast<std::uint64_t>(st.st_ino);
  }
  FileReader(const std::string& error, std::uint64_t listedSize, bool) : m_size(listedSize), m_error(error) {}
  ~FileReader() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  std::uint64_t size() const override { return m_size; }
  // Size, modification and change time and inode when it was opened: a photo
  // edited in place since has another change time (also when its
  // modification time was put back), one replaced by another file another
  // inode.
  PhotoVersion version() const override {
    PhotoVersion v;
    v.size = m_size;
    v.modified = m_modified;
    v.changed = m_changed;
    v.file = m_file;
    return v;
  }

  std::size_t read(std::uint64_t offset, char* buffer, std::size_t length, std::string& error) override {
    if (m_fd < 0) {
      error = m_error;
      return 0;
    }
    for (;;) {
      const ssize_t n = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      error = errorText(errno);
      return 0;
    }
  }

 private:
  int m_fd = -1;
  std::uint64_t m_size;
  std::int64_t m_modified = 0;
  std::int64_t m_changed = 0;
  std::uint64_t m_file = 0;
  std::string m_error;
};

// Whether name is a path the listing can give: relative, of non-empty
// segments that are not hidden (so neither "." nor ".."), without NUL.
bool isPathInLibrary(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (end == start || name[start] == '.') return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

LinuxPhotoLibrary::LinuxPhotoLibrary(Settings settings) : m_settings(std::move(settings)) {}

LinuxPhotoLibrary::~LinuxPhotoLibrary() { watch(nullptr); }

std::vector<PhotoEntry> LinuxPhotoLibrary::list(const std::function<bool()>& cancelled) {
  const std::string& folder = m_settings.folder;
  Descriptor dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) {
    const int code = errno;
    throw PhotoLibraryAccessError(code, folderForUser(folder) + ": " + errorText(code));
  }
  Listing listing;
  listing.now = static_cast<std::int64_t>(std::time(nullptr));
  listing.cancelled = &cancelled;
  {
    std::lock_guard<std::mutex> lock(m_knownMutex);
    listing.known = m_known;
  }
  listFolder(dirFd.get(), std::string(), 0, listing);
  {
    std::lock_guard<std::mutex> lock(m_knownMutex);
    if (!listing.stopped) {
      for (const std::string& line : listing.leftOut) {
        if (std::find(m_leftOut.begin(), m_leftOut.end(), line) == m_leftOut.end())
          HALVIO_LOG("Photo library: left out " << halvio::quotedForLog(line));
      }
      m_leftOut.swap(listing.leftOut);
      m_stillWritten.swap(listing.held);
    }
    m_known.swap(listing.seen);
  }
  if (!listing.stopped) {
    // The watcher reports once the first photo held back has settled.
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_settledAt = listing.settledAt;
    m_unfinished.swap(listing.unfinished);
    m_watchCond.notify_all();
  }
  return std::move(listing.photos);
}

void LinuxPhotoLibrary::hold(Listing& listing, const std::string& path, std::int64_t settledAt) {
  listing.held.push_back(path);
  if (listing.settledAt == 0 || settledAt < listing.settledAt) listing.settledAt = settledAt;
}

void LinuxPhotoLibrary::listFolder(int dirFd, const std::string& prefix, int depth, Listing& listing) {
  const std::string& folder = m_settings.folder;
  // The stream takes its own descriptor: dirFd stays usable for the *at calls.
  Descriptor streamFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = streamFd.get() >= 0 ? ::fdopendir(streamFd.get()) : nullptr;
  if (!dir) {
    const int code = errno;
    if (prefix.empty()) throw PhotoLibraryAccessError(code, folderForUser(folder) + ": " + errorText(code));
    listing.leftOut.push_back(prefix.substr(0, prefix.size() - 1) + ": " + errorText(code));
    return;
  }
  streamFd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);

  std::vector<std::string> folders;
  std::vector<std::string> otherTypes;  // files the backup does not take, named in the listing's order
  for (;;) {
    if (*listing.cancelled && (*listing.cancelled)()) {
      listing.stopped = true;
      return;
    }
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        const int code = errno;
        if (prefix.empty()) throw PhotoLibraryAccessError(code, folderForUser(folder) + ": " + errorText(code));
        listing.leftOut.push_back(prefix.substr(0, prefix.size() - 1) + ": not all of it could be listed: " +
                                  errorText(code));
      }
      break;
    }
    const std::string name = entry->d_name;
    // Hidden files and folders (and "." and "..") are not the user's photos.
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!hasPhotoOrVideoExtension(name)) {
      otherTypes.push_back(name);
      continue;
    }
    if (isStillBeingWritten(st.st_mtim.tv_sec, listing.now, m_settings.settleTime.count())) {
      // Listed once it is settle seconds old, counted in whole seconds.
      hold(listing, prefix + name, static_cast<std::int64_t>(st.st_mtim.tv_sec) + m_settings.settleTime.count() + 1);
      continue;
    }
    addPhoto(dirFd, name, prefix + name, st, listing);
  }
  closer.reset();
  // A file of the folder the backup does not take is named as what it
  // leaves out, so that "all photos are backed up" never covers it.
  std::sort(otherTypes.begin(), otherTypes.end());
  for (const std::string& name : otherTypes)
    listing.leftOut.push_back(prefix + name + ": " + kNotAPhotoType);
  if (depth >= kMaxFolderDepth) {
    std::sort(folders.begin(), folders.end());
    for (const std::string& name : folders)
      listing.leftOut.push_back(prefix + name + ": more than " + std::to_string(kMaxFolderDepth) +
                                " folders deep, not listed");
    return;
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : folders) {
    if (*listing.cancelled && (*listing.cancelled)()) {
      listing.stopped = true;
      return;
    }
    // Symbolic links are not followed, so no folder is walked twice.
    Descriptor sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      listing.leftOut.push_back(prefix + name + ": " + errorText(errno));
      continue;
    }
    listFolder(sub.get(), prefix + name + "/", depth + 1, listing);
  }
}

void LinuxPhotoLibrary::addPhoto(int dirFd, const std::string& name, const std::string& path,
                                 const struct stat& st, Listing& listing) {
  KnownFile file;
  file.inode = st.st_ino;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtimeNanoseconds = mtimeNanoseconds(st);
  file.ctimeNanoseconds = nanoseconds(st.st_ctim);
  const auto cached = listing.known.find(path);
  if (cached != listing.known.end() && cached->second.inode == file.inode && cached->second.size == file.size &&
      cached->second.mtimeNanoseconds == file.mtimeNanoseconds &&
      cached->second.ctimeNanoseconds == file.ctimeNanoseconds) {
    file.date = cached->second.date;
    file.endsWhole = cached->second.endsWhole;
  } else {
    Descriptor photo(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (photo.get() < 0) {
      // A photo that cannot be read cannot be backed up either.
      listing.leftOut.push_back(path + ": " + errorText(errno));
      return;
    }
    const std::optional<std::int64_t> exif = readExifDate(photo.get());
    file.date = exif ? *exif : static_cast<std::int64_t>(st.st_mtim.tv_sec);
    file.endsWhole = endsWhole(photo.get(), file.size);
  }
  listing.seen[path] = file;
  // A JPEG cut short (a copy that paused for longer than the settle time)
  // waits for the rest of its bytes, or for the unfinished-JPEG time.
  if (!file.endsWhole &&
      isStillBeingWritten(st.st_mtim.tv_sec, listing.now, m_settings.unfinishedJpegTime.count())) {
    hold(listing, path, static_cast<std::int64_t>(st.st_mtim.tv_sec) + m_settings.unfinishedJpegTime.count() + 1);
    listing.unfinished[m_settings.folder + "/" + path] = file;
    return;
  }
  PhotoEntry entry{path, file.date, file.size};
  entry.listed.size = file.size;
  entry.listed.modified = file.mtimeNanoseconds;
  entry.listed.changed = file.ctimeNanoseconds;
  entry.listed.file = static_cast<std::uint64_t>(file.inode);
  listing.photos.push_back(entry);
}

std::vector<std::string> LinuxPhotoLibrary::leftOut() const {
  std::lock_guard<std::mutex> lock(m_knownMutex);
  return m_leftOut;
}

std::vector<std::string> LinuxPhotoLibrary::stillWritten() const {
  std::lock_guard<std::mutex> lock(m_knownMutex);
  return m_stillWritten;
}

std::unique_ptr<PhotoReader> LinuxPhotoLibrary::open(const PhotoEntry& entry) {
  // Only paths inside the folder: nothing may reach outside it.
  if (!isPathInLibrary(entry.name))
    return std::unique_ptr<PhotoReader>(new FileReader("not a photo of the library", entry.size, true));
  return std::unique_ptr<PhotoReader>(new FileReader(m_settings.folder + "/" + entry.name, entry.size));
}

void LinuxPhotoLibrary::watch(std::function<void()> changed) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_changed = std::move(changed);
    if (m_changed) {
      if (!m_watcher.joinable()) {
        m_stopWatching = false;
        m_watcher = std::thread([this] { runWatcher(); });
      }
      return;
    }
    m_stopWatching = true;
    m_watchCond.notify_all();
    if (m_watcher.joinable() && m_watcher.get_id() == std::this_thread::get_id()) {
      m_watcher.detach();  // called from the handler: the thread ends after it
      return;
    }
    finished.swap(m_watcher);
  }
  if (finished.joinable()) finished.join();
}

void LinuxPhotoLibrary::lookAtUnfinished() {
  for (auto& [path, file] : m_unfinished) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone: the next listing says so
    const std::int64_t mtime = mtimeNanoseconds(st);
    if (static_cast<std::uint64_t>(st.st_size) == file.size && mtime == file.mtimeNanoseconds) continue;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.mtimeNanoseconds = mtime;
    // Written to: a listing once it has settled again.
    const std::int64_t settled = static_cast<std::int64_t>(st.st_mtim.tv_sec) + m_settings.settleTime.count() + 1;
    if (m_settledAt == 0 || settled < m_settledAt) m_settledAt = settled;
  }
}

void LinuxPhotoLibrary::runWatcher() {
  std::unique_lock<std::mutex> lock(m_watchMutex);
  auto periodic = std::chrono::steady_clock::now() + m_settings.rescanInterval;
  for (;;) {
    // The periodic listing, or the moment the first photo the last listing
    // held back has settled, whichever comes first; a new listing sets that
    // moment again.
    lookAtUnfinished();
    const std::int64_t settledAt = m_settledAt;
    auto until = periodic;
    if (!m_unfinished.empty()) until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (settledAt != 0) {
      const auto wait = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(settledAt)) -
                        std::chrono::system_clock::now();
      until = std::min(until, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }
    if (m_watchCond.wait_until(lock, until, [&] { return m_stopWatching || m_settledAt != settledAt; })) {
      if (m_stopWatching) return;
      continue;
    }
    const bool settledNow =
        settledAt != 0 && std::chrono::system_clock::now() >=
                              std::chrono::system_clock::from_time_t(static_cast<std::time_t>(settledAt));
    if (std::chrono::steady_clock::now() < periodic && !settledNow) continue;  // a look at the unfinished JPEGs
    if (std::chrono::steady_clock::now() >= periodic) {
      periodic = std::chrono::steady_clock::now() + m_settings.rescanInterval;
    } else {
      m_settledAt = 0;  // reported: the listing it brings sets the next one
    }
    std::function<void()> changed = m_changed;
    lock.unlock();
    try {
      if (changed) changed();
    } catch (const std::exception& e) {
      HALVIO_LOG("Photo library: change handler failed: " << halvio::quotedForLog(e.what()));
    }
    lock.lock();
  }
}

}  // namespace halvio
