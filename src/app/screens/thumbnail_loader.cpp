#include "app/screens/thumbnail_loader.h"

#include <QBuffer>
#include <QImageReader>
#include <vector>

#include "app/kit/background_pool.h"
#include "model/device.h"
#include "model/file_cache.h"
#include "platform/log.h"

namespace halvio::app {
namespace {

QImage readScaled(QImageReader& reader) {
  const QSize bound(ThumbnailLoader::kPictureWidth, ThumbnailLoader::kPictureHeight);
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > bound.width() || size.height() > bound.height()))
    reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatio));
  return reader.read();
}

}  // namespace

ThumbnailLoader::ThumbnailLoader(boost::weak_ptr<Device> device, Loaded loaded)
    : m_device(std::move(device)), m_loaded(std::move(loaded)) {}

void ThumbnailLoader::setDevice(boost::weak_ptr<Device> device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device = std::move(device);
  m_failed.clear();  // another device's thumbnails
}

bool ThumbnailLoader::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

std::size_t ThumbnailLoader::queued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

QImage ThumbnailLoader::decodePicture(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  return readScaled(reader);
}

QImage ThumbnailLoader::decodePicture(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return readScaled(reader);
}

std::string ThumbnailLoader::thumbnailFile(const std::string& url) {
  if (url.empty()) return std::string();
  boost::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    device = m_device.lock();
  }
  // Without a device nothing can be fetched; a URL the media client would
  // not fetch has no place in the cache either.
  const std::string cached = device ? FileCache::thumbnailUrl(device->id(), url) : std::string();
  if (cached.empty()) return std::string();
  const std::string path = cachedFile(cached);
  if (!path.empty()) return path;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each URL once: not again while it waits or is being fetched, nor once it
  // failed.
  if (m_failed.count(url) == 0 && m_known.insert(url).second) m_queue.push_back(url);
  if (!m_running && !m_queue.empty()) {
    m_running = true;
    kit::startWorkerThread([self = shared_from_this()] { self->worker(); });
  }
  return std::string();
}

std::string ThumbnailLoader::storedThumbnailFile(const std::string& key) {
  boost::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    device = m_device.lock();
  }
  if (!device || !FileCache::isThumbnailOf(device->id(), key)) return std::string();
  return cachedFile(key);
}

std::string ThumbnailLoader::cachedFile(const std::string& key) {
  try {
    return FileCache::instance().lookup(key.c_str(), false);
  } catch (const std::exception& e) {
    HALVIO_LOG("thumbnail lookup: " << halvio::quotedForLog(halvio::redact(e.what())));
    return std::string();
  }
}

void ThumbnailLoader::worker() {
  std::string current;
  for (;;) {
    std::string url;
    boost::shared_ptr<Device> device;
    Loaded loaded;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_known.erase(current);
      if (m_queue.empty() || kit::backgroundStopRequested()) {
        // Given up under the same hold of the lock: a URL queued afterwards
        // starts a new thread. At the application's end the rest is left.
        m_queue.clear();
        m_known.clear();
        m_running = false;
        return;
      }
      url = m_queue.front();
      m_queue.pop_front();
      current = url;
      device = m_device.lock();
      loaded = m_loaded;
    }
    if (!device) continue;
    // Kept as what this device served, whatever host the URL names.
    const std::string cached = FileCache::thumbnailUrl(device->id(), url);
    if (cached.empty()) continue;
    bool stored = false;
    try {
      // Where it would be kept is known before any byte moves: a URL that
      // has no place there is not fetched.
      FileCache& cache = FileCache::instance();
      cache.pathFor(cached.c_str(), false);
      std::vector<std::uint8_t> bytes;
      device->fetchData(url.c_str(), bytes, FileCache::kThumbnailCap);
      ++m_fetched;
      if (!bytes.empty()) {
        const char* begin = reinterpret_cast<const char*>(bytes.data());
        const std::string path = cache.store(cached.c_str(), begin, begin + bytes.size());
        stored = true;
        const QImage picture = decodePicture(QByteArray(begin, static_cast<int>(bytes.size())));
        if (loaded) loaded(url, path, picture);
      }
    } catch (const std::exception& e) {
      // A device names its thumbnails: a quote of each, never the whole.
      HALVIO_LOG("thumbnail " << halvio::quotedForLog(halvio::redact(url)) << ": "
                              << halvio::quotedForLog(halvio::redact(e.what())));
    }
    if (!stored) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_device.lock() == device) m_failed.insert(url);
    }
  }
}

}  // namespace halvio::app
