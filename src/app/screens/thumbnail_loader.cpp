#include "app/screens/thumbnail_loader.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "model/device.h"
#include "model/file_cache.h"
#include "platform/log.h"

namespace halvio::app {

ThumbnailLoader::ThumbnailLoader(boost::weak_ptr<Device> device, std::function<void(const std::string&)> loaded)
    : m_device(std::move(device)), m_loaded(std::move(loaded)) {}

void ThumbnailLoader::setDevice(boost::weak_ptr<Device> device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device = std::move(device);
}

bool ThumbnailLoader::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

std::string ThumbnailLoader::thumbnailFile(const std::string& url) {
  if (url.empty()) return std::string();
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path;
  try {
    path = FileCache::instance().lookup(url.c_str(), false);
  } catch (const std::exception& e) {
    HALVIO_LOG("thumbnail lookup: " << halvio::redact(e.what()));
  }
  if (!path.empty()) return path;
  // Each URL once: not again while it waits or is being fetched.
  if (url != m_current && std::find(m_queue.begin(), m_queue.end(), url) == m_queue.end()) m_queue.push_back(url);
  if (!m_running) {
    m_running = true;
    std::thread([self = shared_from_this()] { self->worker(); }).detach();
  }
  return std::string();
}

void ThumbnailLoader::worker() {
  for (;;) {
    std::string url;
    boost::shared_ptr<Device> device;
    std::function<void(const std::string&)> loaded;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queue.empty()) {
        // Given up under the same hold of the lock: a URL queued afterwards
        // starts a new thread.
        m_running = false;
        m_current.clear();
        return;
      }
      url = m_queue.front();
      m_queue.pop_front();
      m_current = url;
      device = m_device.lock();
      loaded = m_loaded;
    }
    if (!device) continue;
    try {
      std::vector<std::uint8_t> bytes;
      device->fetchData(url.c_str(), bytes);
      ++m_fetched;
      if (bytes.empty()) continue;
      const char* begin = reinterpret_cast<const char*>(bytes.data());
      FileCache::instance().store(url.c_str(), begin, begin + bytes.size());
      if (loaded) loaded(url);
    } catch (const std::exception& e) {
      HALVIO_LOG("thumbnail " << halvio::redact(url) << ": " << halvio::redact(e.what()));
    }
  }
}

}  // namespace halvio::app
