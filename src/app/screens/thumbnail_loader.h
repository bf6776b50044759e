#pragma once

#include <QImage>
#include <QSize>
#include <atomic>
#include <boost/weak_ptr.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

class Device;

namespace halvio::app {

// The thumbnails of a folder screen's rows: answered from the file cache, or
// queued (each URL once) for one background thread that fetches them from
// the device's media server in the order asked, stores them in the cache
// as that device's thumbnails (FileCache::thumbnailUrl, never under the URL
// the server wrote),
// decodes each into a small picture and reports it. The thread ends when the
// queue runs empty (or the application ends); the next miss starts a new
// one. A thumbnail is what a device serves for display: its fetch stops at
// FileCache::kThumbnailCap bytes (at the head when the reply announces more),
// and it is stored only among the thumbnails, whose room is their own. A
// URL whose thumbnail has no place in the cache is never fetched. Failures
// are silent (the row keeps its type icon) and final for the loader: a URL
// that failed (too large, an error, no place) is not asked for again while
// the loader serves that device, however often the rows are built; the
// next screen of the folder asks again. The thread holds the loader, not
// the screen.
//
// Threads: thumbnailFile(), storedThumbnailFile() and setDevice() on any
// thread; loaded runs on the thumbnail thread.
class ThumbnailLoader : public std::enable_shared_from_this<ThumbnailLoader> {
 public:
  // The pictures are decoded no larger than this (the rows draw them at most
  // 64 x 43 points, twice that on a high-density screen).
  static constexpr int kPictureWidth = 128;
  static constexpr int kPictureHeight = 96;

  // loaded(url, path, picture) runs on the thumbnail thread after the
  // thumbnail was stored at path; picture is null when it cannot be decoded.
  using Loaded = std::function<void(const std::string& url, const std::string& path, const QImage& picture)>;
  ThumbnailLoader(boost::weak_ptr<Device> device, Loaded loaded);

  // The cache path of the thumbnail at url (a resource URL of the device's
  // media server); empty when it is not cached yet (it is queued then), or
  // when there is no device, the URL is not one the media client fetches or
  // its fetch failed before (nothing is queued then).
  std::string thumbnailFile(const std::string& url);
  // The cache path of the thumbnail kept under key (File::thumbnailKey of a
  // stored listing); empty when the cache does not hold it (it was dropped:
  // the row keeps its type icon) or the key is not one of this device's
  // thumbnails. Never fetches: a stored listing has no URL to fetch from.
  std::string storedThumbnailFile(const std::string& key);
  void setDevice(boost::weak_ptr<Device> device);
  // Thumbnails fetched from the device so far.
  int fetched() const { return m_fetched.load(); }
  bool running() const;
  // URLs waiting for the thread.
  std::size_t queued() const;

  // The thumbnail picture of an image file (or its bytes), decoded no larger
  // than kPictureWidth x kPictureHeight; null when it cannot be read. Any
  // thread.
  static QImage decodePicture(const std::string& path);
  static QImage decodePicture(const QByteArray& bytes);

 private:
  void worker();
  static std::string cachedFile(const std::string& key);

  mutable std::mutex m_mutex;  // guards the fields below
  boost::weak_ptr<Device> m_device;
  std::deque<std::string> m_queue;          // in the order asked
  std::unordered_set<std::string> m_known;  // m_queue's URLs and the one being fetched
  std::unordered_set<std::string> m_failed;  // URLs whose fetch failed, for this device
  bool m_running = false;
  Loaded m_loaded;
  std::atomic<int> m_fetched{0};
};

}  // namespace halvio::app
