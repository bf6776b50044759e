#include "backup/assets_loader.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "backup/library_asset_helper.h"
#include "platform/log.h"
#include "platform/photo_library.h"

// The loader's state, shared with its scan thread so that a thread left
// running (stop() called on it) never outlives what it uses.
class AssetsLoader::_impl : public std::enable_shared_from_this<AssetsLoader::_impl> {
 public:
  _impl(Callback callback, std::shared_ptr<halvio::PhotoLibrary> library, FailureCallback failure)
      : m_library(std::move(library)), m_callback(std::move(callback)), m_failure(std::move(failure)) {
    HALVIO_LOG("AssetsLoader::_impl::_impl(boost::function<void (AssetsMap &)>)");
  }
  ~_impl() { HALVIO_LOG("AssetsLoader::_impl::~_impl()"); }

  void update() {
    std::thread previous;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_running || m_stopped) return;
      m_running = true;
      previous.swap(m_thread);  // a finished scan's thread, if any
      m_thread = std::thread([self = shared_from_this()] { self->scan(); });
    }
    if (previous.joinable()) previous.join();
  }

  void stop() {
    std::thread running;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopped = true;
      running.swap(m_thread);
    }
    if (!running.joinable()) return;
    if (running.get_id() == std::this_thread::get_id()) {
      running.detach();  // stopped from its own callback: it ends after it
    } else {
      running.join();
    }
  }

  bool isUpdating() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
  }

 private:
  void scan() {
    AssetsMap map;
    std::string failure;
    try {
      const std::vector<halvio::PhotoEntry> photos = m_library->list([this] { return m_stopped.load(); });
      for (const halvio::PhotoEntry& photo : photos) {
        if (photo.name.empty()) continue;
        const boost::posix_time::ptime date =
            boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::seconds(photo.date);
        AssetPtr asset = boost::make_shared<Asset>(photo.name.c_str(), date);
        static_cast<LibraryAssetHelper&>(asset->helper()).setLibraryPhoto(m_library, photo);
        map.insert(std::make_pair(photo.name, asset));
      }
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown reason";
    }
    try {
      if (m_stopped) {
        // The owner has gone or is going: nothing is reported.
      } else if (!failure.empty()) {
        if (isNewFailure(failure))
          HALVIO_LOG("Photo library not accessible: " << halvio::quotedForLog(failure));
        if (m_failure) m_failure(failure);
      } else {
        isNewFailure(std::string());
        if (m_callback) m_callback(map);
      }
    } catch (const std::exception& e) {
      HALVIO_LOG("AssetsLoader: the owner's callback failed: " << halvio::quotedForLog(e.what()));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }

  // Records the outcome of a listing (empty: it worked); true when it failed
  // otherwise than the one before, so that a library that stays unreadable
  // is logged once however often it is asked.
  bool isNewFailure(const std::string& failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool changed = failure != m_lastFailure;
    m_lastFailure = failure;
    return changed && !failure.empty();
  }

  const std::shared_ptr<halvio::PhotoLibrary> m_library;
  const Callback m_callback;
  const FailureCallback m_failure;

  mutable std::mutex m_mutex;  // guards m_running, m_thread and m_lastFailure
  bool m_running = false;
  std::string m_lastFailure;
  std::atomic<bool> m_stopped{false};  // written under m_mutex, polled by the scan
  std::thread m_thread;
};

AssetsLoader::AssetsLoader(Callback callback, std::shared_ptr<halvio::PhotoLibrary> library,
                           FailureCallback failure)
    : m_impl(std::make_shared<_impl>(std::move(callback), std::move(library), std::move(failure))) {}

AssetsLoader::~AssetsLoader() { m_impl->stop(); }

void AssetsLoader::update() { m_impl->update(); }

void AssetsLoader::stop() { m_impl->stop(); }

bool AssetsLoader::isUpdating() const { return m_impl->isUpdating(); }
