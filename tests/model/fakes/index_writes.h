#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvio::test {

// Counts the writes of a cache folder's index: every save creates a new
// temporary file and renames it over ".meta.cache", which inotify reports as
// IN_CREATE then IN_MOVED_TO of that name. Both are watched because inotify
// merges an event into an identical unread one just before it.
class IndexWrites {
 public:
  explicit IndexWrites(const boost::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
  }
  ~IndexWrites() { ::close(fd_); }
  IndexWrites(const IndexWrites&) = delete;
  IndexWrites& operator=(const IndexWrites&) = delete;

  // Index writes since the previous call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::strcmp(event->name, ".meta.cache") == 0) {
          ++count;
        }
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

}  // namespace halvio::test
