#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/photo_library.h"

namespace halvio::test {

// A photo library held in memory: photos with their bytes, a switch that
// refuses access (the missing-folder case), a gate that holds listings, and a
// change notification the test fires itself. Lists in the order photos were
// added; the same name may be added twice (as two library photos).
//
// Threads: every member may be used from any thread; one lock, never held
// while the change handler runs.
class FakePhotoLibrary : public PhotoLibrary {
 public:
  void add(const std::string& name, std::int64_t date, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_photos.push_back(Photo{PhotoEntry{name, date, bytes.size()}, std::make_shared<std::string>(bytes)});
  }
  // Removes every photo of that name; readers already made still read.
  void remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_photos.begin(); it != m_photos.end();) it = it->entry.name == name ? m_photos.erase(it) : it + 1;
  }
  // Listings fail (or work again) with the error a folder of the user's
  // would give; why: its text.
  void denyAccess(bool deny, std::string why = kDenied) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_denied = deny;
    m_deniedWhy = std::move(why);
  }
  static constexpr const char* kDenied = "~/Pictures: Permission denied";
  // Listings from now on wait inside list() until release().
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    m_cond.notify_all();
  }
  // True once a listing waits at the gate (within a few seconds).
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting > 0; });
  }
  int listings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listings;
  }
  // Runs the change handler on the calling thread, as the library's timer would.
  void fireChanged() {
    std::function<void()> changed;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      changed = m_changed;
    }
    if (changed) changed();
  }
  bool watched() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<bool>(m_changed);
  }

  std::vector<PhotoEntry> list(const std::function<bool()>& cancelled) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_listings;
    ++m_waiting;
    m_cond.notify_all();
    while (m_held && !(cancelled && cancelled())) m_cond.wait_for(lock, std::chrono::milliseconds(10));
    --m_waiting;
    if (m_denied) throw PhotoLibraryAccessError(EACCES, m_deniedWhy);
    std::vector<PhotoEntry> entries;
    for (const Photo& photo : m_photos) entries.push_back(photo.entry);
    return entries;
  }

  std::unique_ptr<PhotoReader> open(const PhotoEntry& entry) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Photo& photo : m_photos) {
      if (photo.entry.name == entry.name && photo.entry.date == entry.date) {
        return std::unique_ptr<PhotoReader>(new Reader(photo.bytes, ""));
      }
    }
    return std::unique_ptr<PhotoReader>(new Reader(nullptr, "No such file or directory"));
  }

  void watch(std::function<void()> changed) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed = std::move(changed);
  }

 private:
  struct Photo {
    PhotoEntry entry;
    std::shared_ptr<std::string> bytes;
  };

  class Reader : public PhotoReader {
   public:
    Reader(std::shared_ptr<std::string> bytes, std::string error) : m_bytes(std::move(bytes)), m_error(std::move(error)) {}
    std::uint64_t size() const override { return m_bytes ? m_bytes->size() : 0; }
    std::size_t read(std::uint64_t offset, char* buffer, std::size_t length, std::string& error) override {
      if (!m_bytes) {
        error = m_error;
        return 0;
      }
      if (offset >= m_bytes->size()) return 0;
      const std::size_t n = std::min<std::size_t>(length, m_bytes->size() - offset);
      std::memcpy(buffer, m_bytes->data() + offset, n);
      return n;
    }

   private:
    std::shared_ptr<std::string> m_bytes;
    std::string m_error;
  };

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Photo> m_photos;
  bool m_denied = false;
  std::string m_deniedWhy;
  bool m_held = false;
  int m_waiting = 0;
  int m_listings = 0;
  std::function<void()> m_changed;
};

}  // namespace halvio::test
