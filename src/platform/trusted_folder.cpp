#include "platform/trusted_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/printable_text.h"

namespace halvio {
namespace {

// Links followed in one path at most, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;

bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "owner root", "owner alice, uid 1000", "owner uid 47104".
std::string ownerText(uid_t uid) {
  if (uid == 0) return "owner root";
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return "owner " + printableName(found->pw_name) + ", uid " + std::to_string(uid);
  return "owner uid " + std::to_string(uid);
}

// "/tmp/x (mode 0777, owner uid 1001)", "/tmp/x (a link, owner uid 1001)".
std::string described(const std::string& path, const struct stat& st) {
  return printablePath(path) + (S_ISLNK(st.st_mode) ? " (a link, " : " (mode " + modeText(st.st_mode) + ", ") +
         ownerText(st.st_uid) + ")";
}

// Who besides the owner may write to a folder of this mode.
std::string writersText(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
  return group && others ? "its group and others" : group ? "its group" : "others";
}

// One component of the path walked so far: a descriptor that reaches it
// without following anything (O_PATH), its name and what it was found to be.
struct Level {
  int fd = -1;
  std::string name;
  struct stat st {};
};

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// What is left to walk holds another component to step into (".." counts,
// "." and empty parts do not).
bool holdsComponent(const std::deque<std::string>& todo) {
  for (const std::string& part : todo)
    if (!part.empty() && part != ".") return true;
  return false;
}

// The walk of one path from the root, component by component.
class PathWalk {
 public:
  PathWalk(std::string given, std::string what) : m_given(std::move(given)), m_what(std::move(what)) {}
  ~PathWalk() {
    for (Level& level : m_stack) ::close(level.fd);
  }
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;

  // Walks to the folder (fileName null) or to the folder of the file (its
  // name then set) and opens the folder reached, read-only (not O_PATH); -1
  // with m_error.
  int reach(TrustedFolder::Missing missing, std::string* fileName) {
    if (!run(missing, fileName)) return -1;
    const int fd = ::openat(m_stack.back().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failErrno(realPath(), errno);
    return fd;
  }
  std::string realPath() const { return pathOf(m_stack.size()); }
  const std::string& error() const { return m_error; }

 private:
  bool run(TrustedFolder::Missing missing, std::string* fileName);
  std::string pathOf(std::size_t levels) const {
    std::string path;
    for (std::size_t i = 1; i < levels; ++i) path += "/" + m_stack[i].name;
    return path.empty() ? "/" : path;
  }
  std::string childPath(const std::string& name) const {
    const std::string parent = realPath();
    return parent == "/" ? "/" + name : parent + "/" + name;
  }
  bool fail(const std::string& why) {
    m_error = "the " + m_what + " " + printablePath(m_given) + " cannot be used: " + why;
    return false;
  }
  bool failErrno(const std::string& path, int error) {
    return fail(printablePath(path) + ": " + std::strerror(error));
  }
  // A folder others may write to holds the entry only when it is sticky and
  // the entry this user's (exists: the entry is there, st describes it).
  bool entryAllowed(const Level& folder, const struct stat* st, const std::string& name);
  bool checkFolder(const std::string& path, const struct stat& st, bool last);
  bool followLink(int fd, const std::string& path, std::deque<std::string>& todo);
  bool makeFolder(const std::string& name);

  std::string m_given;
  std::string m_what;
  std::vector<Level> m_stack;
  int m_links = 0;
  std::string m_error;
};

bool PathWalk::entryAllowed(const Level& folder, const struct stat* st, const std::string& name) {
  if ((folder.st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  const std::string folderPath = realPath();
  if ((folder.st.st_mode & S_ISVTX) == 0)
    return fail(described(folderPath, folder.st) + " may be written to by " + writersText(folder.st.st_mode) +
                (folder.st.st_uid == ::geteuid()
                     ? "; make it writable by this user alone: chmod go-w " + printablePath(folderPath)
                     : "; only folders that no one but root or this user may write to are trusted"));
  // Sticky: no one else can move or remove an entry of this user's there.
  if (!st || st->st_uid == ::geteuid()) return true;
  return fail(described(childPath(name), *st) + " is not this user's, in " + described(folderPath, folder.st) +
              ", a folder others may write to");
}

bool PathWalk::checkFolder(const std::string& path, const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return fail(printablePath(path) + " is not a folder");
  if (!trustedOwner(st.st_uid))
    return fail(described(path, st) + " belongs to another user; only folders of root or of this user are trusted");
  if (last && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(described(path, st) + " may be written to by " + writersText(st.st_mode) +
                (st.st_uid == ::geteuid() ? "; make it this user's alone: chmod 700 " + printablePath(path)
                                          : "; only a folder no one else may write to is used"));
  return true;
}

bool PathWalk::followLink(int fd, const std::string& path, std::deque<std::string>& todo) {
  if (++m_links > kMaxLinksFollowed) return fail(printablePath(path) + ": more than " +
                                                 std::to_string(kMaxLinksFollowed) + " links to follow");
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return failErrno(path, errno);
  if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return failErrno(path, ENAMETOOLONG);
  const std::string to(target.data(), static_cast<std::size_t>(n));
  if (to[0] == '/') {
    while (m_stack.size() > 1) {
      ::close(m_stack.back().fd);
      m_stack.pop_back();
    }
  }
  const std::vector<std::string> parts = componentsOf(to);
  todo.insert(todo.begin(), parts.begin(), parts.end());
  return true;
}

bool PathWalk::makeFolder(const std::string& name) {
  const Level& top = m_stack.back();
  if (::mkdirat(top.fd, name.c_str(), 0700) == 0) {
    // Whatever the umask: this user's alone. The folder it lies in is one
    // only this user (or root) may change, or a sticky one where no one
    // else can move this user's new entry: the name is still the folder.
    if (::fchmodat(top.fd, name.c_str(), 0700, 0) == 0) return true;
  } else if (errno == EEXIST) {
    return true;  // made meanwhile: checked as any other
  }
  const int error = errno;
  m_error = "cannot make the " + m_what + " " + printablePath(m_given) + ": " +
            (childPath(name) == m_given ? std::string() : printablePath(childPath(name)) + ": ") +
            std::strerror(error);
  return false;
}

bool PathWalk::run(TrustedFolder::Missing missing, std::string* fileName) {
  if (m_given.empty()) return fail("no folder given");
  std::string absolute = m_given;
  if (absolute[0] != '/') {
    std::vector<char> here(PATH_MAX + 1);
    if (!::getcwd(here.data(), here.size())) return fail(std::string("the working folder: ") + std::strerror(errno));
    absolute = std::string(here.data()) + "/" + absolute;
  }
  Level root;
  root.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0 || ::fstat(root.fd, &root.st) != 0) return failErrno("/", errno);
  m_stack.push_back(root);
  if (!checkFolder("/", root.st, false)) return false;
  const std::vector<std::string> parts = componentsOf(absolute);
  std::deque<std::string> todo(parts.begin(), parts.end());
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (m_stack.size() > 1) {
        ::close(m_stack.back().fd);
        m_stack.pop_back();
      }
      continue;
    }
    const bool last = !holdsComponent(todo);
    const std::string path = childPath(name);
    // A folder others may write to without its sticky bit holds no entry
    // that can be trusted, whatever is there now.
    if ((m_stack.back().st.st_mode & S_ISVTX) == 0 && !entryAllowed(m_stack.back(), nullptr, name)) return false;
    int fd = ::openat(m_stack.back().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && fileName && last) {
      // The file is made later, by its opener, as this user's.
      if (!entryAllowed(m_stack.back(), nullptr, name)) return false;
      *fileName = name;
      return true;
    }
    if (fd < 0 && errno == ENOENT && !fileName && missing == TrustedFolder::Missing::kMake) {
      if (!entryAllowed(m_stack.back(), nullptr, name) || !makeFolder(name)) return false;
      fd = ::openat(m_stack.back().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return failErrno(path, errno);
    Level level;
    level.fd = fd;
    level.name = name;
    if (::fstat(fd, &level.st) != 0) {
      const int error = errno;
      ::close(fd);
      return failErrno(path, error);
    }
    // The entry's own owner first (a folder or a link of another user's is
    // refused wherever it lies), then the folder's rule for its entries.
    const bool isFile = fileName && last;
    const bool ownerFails = S_ISLNK(level.st.st_mode) ? !trustedOwner(level.st.st_uid)
                                                      : !isFile && !checkFolder(path, level.st, false);
    if (ownerFails && S_ISLNK(level.st.st_mode))
      fail(described(path, level.st) +
           " is a link another user made; a link is followed only when root or this user made it");
    if (ownerFails || !entryAllowed(m_stack.back(), &level.st, name)) {
      ::close(fd);
      return false;
    }
    if (S_ISLNK(level.st.st_mode)) {
      const bool followed = followLink(fd, path, todo);
      ::close(fd);
      if (!followed) return false;
      continue;
    }
    if (isFile) {
      ::close(fd);
      if (S_ISDIR(level.st.st_mode)) return fail(printablePath(path) + " is a folder, not a file");
      *fileName = name;
      return true;
    }
    m_stack.push_back(level);
  }
  if (fileName) return fail("it names a folder, not a file");
  return checkFolder(realPath(), m_stack.back().st, true);
}

}  // namespace

TrustedFolder::~TrustedFolder() { reset(-1, std::string()); }

TrustedFolder::TrustedFolder(TrustedFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

TrustedFolder& TrustedFolder::operator=(TrustedFolder&& other) noexcept {
  if (this != &other) reset(std::exchange(other.m_fd, -1), std::move(other.m_path));
  return *this;
}

void TrustedFolder::reset(int fd, std::string path) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
  m_path = std::move(path);
}

bool TrustedFolder::open(const std::string& folder, const std::string& what, Missing missing, TrustedFolder& out,
                         std::string& error) {
  PathWalk walk(folder, what);
  const int fd = walk.reach(missing, nullptr);
  if (fd < 0) {
    error = walk.error();
    return false;
  }
  // Others may not write to it; this user must.
  if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    error = "the " + what + " " + printablePath(folder) + " cannot be written: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  out.reset(fd, walk.realPath());
  return true;
}

bool TrustedFolder::openFileFolder(const std::string& file, const std::string& what, TrustedFolder& out,
                                   std::string& name, std::string& error) {
  PathWalk walk(file, what);
  std::string found;
  const int fd = walk.reach(Missing::kRefuse, &found);
  if (fd < 0) {
    error = walk.error();
    return false;
  }
  out.reset(fd, walk.realPath());
  name = found;
  return true;
}

int TrustedFolder::openFile(const std::string& name, int flags, bool* made) const {
  if (made) *made = false;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) != 0) {
    fd = ::openat(m_fd, name.c_str(), flags | O_EXCL, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0)
      fd = ::openat(m_fd, name.c_str(), flags & ~O_CREAT);
  } else {
    fd = ::openat(m_fd, name.c_str(), flags);
  }
  if (fd < 0) return -1;
  if (created) {
    // The umask narrowed the mode given to open at most: set it exactly.
    if (::fchmod(fd, 0600) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlinkat(m_fd, name.c_str(), 0);
      errno = error;
      return -1;
    }
    if (made) *made = true;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
    return -1;
  }
  return fd;
}

}  // namespace halvio
