#pragma once

#include <atomic>
#include <boost/weak_ptr.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class Device;

namespace halvio::app {

// The thumbnails of a folder screen's rows: answered from the file cache, or
// queued (each URL once) for one background thread that fetches them from
// the device's media server in the order asked, stores them in the cache and
// reports each one. The thread ends when the queue runs empty; the next miss
// starts a new one. Failures are silent (the row keeps its type icon; the
// next draw asks again). The thread holds the loader, not the screen.
class ThumbnailLoader : public std::enable_shared_from_this<ThumbnailLoader> {
 public:
  // loaded(url) runs on the thumbnail thread after the thumbnail was stored.
  ThumbnailLoader(boost::weak_ptr<Device> device, std::function<void(const std::string& url)> loaded);

  // The cache path of the thumbnail at url; empty when it is not cached yet
  // (it is queued then).
  std::string thumbnailFile(const std::string& url);
  void setDevice(boost::weak_ptr<Device> device);
  // Thumbnails fetched from the device so far.
  int fetched() const { return m_fetched.load(); }
  bool running() const;

 private:
  void worker();

  mutable std::mutex m_mutex;  // guards the fields below
  boost::weak_ptr<Device> m_device;
  std::deque<std::string> m_queue;
  std::string m_current;  // being fetched
  bool m_running = false;
  std::function<void(const std::string&)> m_loaded;
  std::atomic<int> m_fetched{0};
};

}  // namespace halvio::app
