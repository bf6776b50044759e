/*
 * Times files landing in one folder by reading inotify events on a background thread, and turns
 * such times into rates. The constructor readies the watch and a stop pipe before starting the
 * thread; the destructor writes to that pipe, then joins. New names and their times are recorded
 * under m_mutex, which waitFor() and times() also take.
 */
#include "folder_arrivals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvio::bench {

FolderArrivals::FolderArrivals(const std::string& folder, OnArrival onArrival) : m_onArrival(std::move(onArrival)) {
  m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_fd < 0 || ::pipe2(m_stop, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot watch a folder: ") + std::strerror(errno));
  if (::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("cannot watch " + folder + ": " + std::strerror(errno));
  m_thread = std::thread([this] { run(); });
}

FolderArrivals::~FolderArrivals() {
  const char byte = 0;
  if (::write(m_stop[1], &byte, 1) != 1) {
    // The thread still ends: the pipe's end closes below only after the join.
  }
  if (m_thread.joinable()) m_thread.join();
  ::close(m_fd);
  ::close(m_stop[0]);
  ::close(m_stop[1]);
}

void FolderArrivals::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    // One reading serves the whole batch, so events returned by the same read share an arrival
    // time.
    const auto now = Clock::now();
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length, and the step comes before the skips below so that they cannot loop
      // on one record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 || event->name[0] == '.') continue;
      std::size_t arrived = 0;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A name counts once: rewriting a file or renaming onto a known name adds no time.
        if (!m_names.insert(event->name).second) continue;
        m_times.push_back(now);
        arrived = m_times.size();
      }
      // Called with the lock released, so the callback can itself call times().
      if (m_onArrival) m_onArrival(arrived);
      m_changed.notify_all();
    }
  }
}

bool FolderArrivals::waitFor(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_times.size() >= count; });
}

std::vector<FolderArrivals::Clock::time_point> FolderArrivals::times() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_times;
}

ArrivalRates ratesOf(const std::vector<FolderArrivals::Clock::time_point>& times) {
  ArrivalRates r;
  r.count = times.size();
  // Six times give thirds of two, the fewest that span an interval; with fewer the rates stay 0.
  if (times.size() < 6) return r;
  const auto seconds = [](FolderArrivals::Clock::time_point a, FolderArrivals::Clock::time_point b) {
    // The floor of a microsecond avoids dividing by zero when times are equal.
    return std::max(std::chrono::duration<double>(b - a).count(), 1e-6);
  };
  const std::size_t n = times.size(), third = n / 3;
  r.seconds = seconds(times.front(), times.back());
  r.overall = static_cast<double>(n - 1) / r.seconds;
  r.first = static_cast<double>(third - 1) / seconds(times[0], times[third - 1]);
  // With n = 8, third is 2: this divides one interval by the gap from times[6] to times[7].
  r.last = static_cast<double>(third - 1) / seconds(times[n - third], times[n - 1]);
  return r;
}

}  // namespace halvio::bench
