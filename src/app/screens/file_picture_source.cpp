// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/file_picture_source.h"

#include <QPointer>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "app/kit/shown_name.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "app/screens/device_problem.h"
#include "app/screens/gallery_downloads.h"
#include "model/device.h"
#include "model/file.h"
#include "model/transfer_manager.h"
#include "platform/log.h"
#include "smb/smb_file.h"

namespace halvio::app {
namespace {

class FileImageItem : public ImageItem {
 public:
  FileImageItem(QString path, QString title, QString failure = QString())
      : m_path(std::move(path)), m_title(std::move(title)), m_failure(std::move(failure)) {}
  QString imageURL() const override { return m_path; }
  QString title() const override { return m_title; }
  QString failure() const override { return m_failure; }

 private:
  QString m_path;
  QString m_title;
  QString m_failure;
};

std::atomic<int> g_probeIntervalMs{15000};

// When each device was last probed by a gallery (by device key).
std::mutex g_probesMutex;
std::map<std::string, std::chrono::steady_clock::time_point> g_lastProbe;

// Whether the device may be probed now (then it counts as probed).
bool mayProbe(const std::string& device) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(g_probesMutex);
  auto it = g_lastProbe.find(device);
  if (it != g_lastProbe.end() && now - it->second < std::chrono::milliseconds(g_probeIntervalMs.load())) return false;
  g_lastProbe[device] = now;
  return true;
}

}  // namespace

void FilePictureSource::setProbeIntervalMs(int ms) {
  g_probeIntervalMs = ms;
  std::lock_guard<std::mutex> lock(g_probesMutex);
  g_lastProbe.clear();
}

int FilePictureSource::probeIntervalMs() { return g_probeIntervalMs.load(); }

// What the slots (on the download threads and the device's worker) share
// with the source; the gallery is read on the GUI thread only.
struct FilePictureSource::Shared {
  std::mutex mutex;  // guards the fields below but gallery
  std::set<std::string> requested;            // asked for by the gallery
  std::set<std::string> running;              // of those, the ones downloading now
  std::map<std::string, std::string> failed;  // url -> why its last download failed
  std::set<std::string> triedOnAnswer;        // tried again once as the device answered
  bool probing = false;                        // a probe of the device runs
  QPointer<ImageViewController> gallery;      // GUI thread only
};

FilePictureSource::FilePictureSource(std::vector<boost::shared_ptr<File>> pictures, ImageViewController* gallery)
    : QObject(gallery),
      m_pictures(std::move(pictures)),
      m_shared(std::make_shared<Shared>()),
      m_pacing(std::make_unique<GalleryDownloads>(TransferManager::instance(), std::function<void()>())) {
  m_shared->gallery = gallery;
  m_probeTimer.setSingleShot(true);
  connect(&m_probeTimer, &QTimer::timeout, this, &FilePictureSource::probeDevice);
  subscribe();
}

QString FilePictureSource::failureText(const std::string& cause) const {
  const boost::shared_ptr<Device> device = m_pictures.empty() ? nullptr : m_pictures.front()->device();
  const QString why = namingDevice(device ? QString::fromStdString(device->name()) : QString(),
                                   QString::fromStdString(cause));
  return kit::localized("PICTURE_DOWNLOAD_FAILED").arg(why);
}

void FilePictureSource::probeWhileFailed() {
  if (!m_probeTimer.isActive()) m_probeTimer.start(probeIntervalMs());
}

void FilePictureSource::probeDevice() {
  const boost::shared_ptr<Device> device = m_pictures.empty() ? nullptr : m_pictures.front()->device();
  std::string url;
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->failed.empty() || !device) return;  // nothing shown fails: no more probes
    if (!m_shared->running.empty() || m_shared->probing) {
      probeWhileFailed();  // the gallery's own work answers first
      return;
    }
    url = m_shared->failed.begin()->first;
  }
  if (!mayProbe(device->id())) {
    probeWhileFailed();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->probing = true;
  }
  std::weak_ptr<Shared> weak = m_shared;
  QPointer<FilePictureSource> guard(this);
  // One small request: does the device's SMB server answer for this file?
  kit::runInBackground([weak, guard, url] {
    bool answered = false;
    try {
      com_tobrant::SMBFile probe(url.c_str(), false);
      probe.exists();
      answered = true;
    } catch (const std::exception& e) {
      HALVIO_LOG(
          "gallery: the device still does not answer: " << halvio::quotedForLog(halvio::redact(e.what())));
    }
    kit::postToMain([weak, guard, answered] {
      std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->probing = false;
        if (answered) {
          // Every failure is tried once more, as a turn to it would.
          shared->failed.clear();
          shared->triedOnAnswer.clear();
        }
      }
      if (answered) {
        ImageViewController* gallery = shared->gallery;
        if (gallery && gallery->isViewLoaded()) gallery->setCurrentIndex(gallery->currentIndex());
      } else if (guard) {
        guard->probeWhileFailed();
      }
    });
  });
}

FilePictureSource::~FilePictureSource() = default;

void FilePictureSource::subscribe() {
  std::weak_ptr<Shared> weak = m_shared;
  TransferManager& transfers = TransferManager::instance();
  m_started = transfers.downloadStarted.connect([weak](const std::string& url) {
    if (std::shared_ptr<Shared> shared = weak.lock()) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->requested.count(url)) shared->running.insert(url);
    }
  });
  m_finished = transfers.downloadFinished.connect([weak](const std::string& url, std::exception* error) {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->requested.count(url)) return;
      shared->running.erase(url);
      if (error) {
        shared->failed[url] = halvio::redact(error->what());
      } else {
        shared->failed.erase(url);
        shared->triedOnAnswer.erase(url);
      }
    }
    // The gallery shows its current picture again: the picture, or why it
    // did not come (which asks for no new download).
    kit::postToMain([weak] {
      if (std::shared_ptr<Shared> alive = weak.lock(); alive && alive->gallery) alive->gallery->refreshImage();
    });
  });
  const boost::shared_ptr<Device> device = m_pictures.empty() ? nullptr : m_pictures.front()->device();
  if (!device) return;
  m_deviceAnswered = device->smbAnswered.connect([weak](Device&) {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // A download of the gallery that sets up its session is not news: the
      // failures it would bring back are its own neighbours'.
      if (!shared->running.empty() || shared->failed.empty()) return;
    }
    kit::postToMain([weak] {
      if (std::shared_ptr<Shared> alive = weak.lock()) deviceAnswered(alive);
    });
  });
}

void FilePictureSource::deviceAnswered(const std::shared_ptr<Shared>& shared) {
  // Each failure is tried again once this way: a picture that fails for a
  // device that answers (the file gone, access denied) must not come back
  // at every session another user of the device sets up. A turn to the
  // picture or a click on it starts anew.
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (auto failed = shared->failed.begin(); failed != shared->failed.end();) {
      if (shared->triedOnAnswer.insert(failed->first).second) {
        failed = shared->failed.erase(failed);
        again = true;
      } else {
        ++failed;
      }
    }
  }
  if (!again) return;
  // The three pages ask again: the pictures that failed are downloaded once more.
  ImageViewController* gallery = shared->gallery;
  if (gallery && gallery->isViewLoaded()) gallery->setCurrentIndex(gallery->currentIndex());
}

int FilePictureSource::numberOfImagesInController(ImageViewController*) { return static_cast<int>(m_pictures.size()); }

ImageItemPtr FilePictureSource::imageItemAtIndex(ImageViewController* controller, int index) {
  if (index < 0 || index >= static_cast<int>(m_pictures.size())) return nullptr;
  const boost::shared_ptr<File>& file = m_pictures[static_cast<std::size_t>(index)];
  const QString title = kit::nameText(file->name());
  const std::string url = file->url();
  auto failedItem = [&](const std::string& cause) {
    probeWhileFailed();
    return std::make_shared<FileImageItem>(QString(), title, failureText(cause));
  };
  // Asked for as the current picture after a page turn, a picture that
  // failed is tried once more; asked for again without one (a refresh, or
  // as a neighbour) it keeps its failure.
  const bool current = controller && index == controller->currentIndex();
  const bool turnedTo = current && index != m_current;
  if (current) m_current = index;
  try {
    if (file->isDownloaded()) return std::make_shared<FileImageItem>(QString::fromStdString(file->localPath()), title);
    {
      std::lock_guard<std::mutex> lock(m_shared->mutex);
      if (turnedTo) {
        m_shared->failed.erase(url);
        m_shared->triedOnAnswer.erase(url);
      }
      if (auto failed = m_shared->failed.find(url); failed != m_shared->failed.end()) return failedItem(failed->second);
      m_shared->requested.insert(url);
    }
    // A download already running for it is not started twice.
    m_pacing->request(url);
  } catch (const std::exception& e) {
    // No download started, so none will end: the page says so at once.
    const std::string cause = halvio::redact(e.what());
    HALVIO_LOG("gallery: " << halvio::quotedForLog(file->name()) << ": " << halvio::quotedForLog(cause));
    {
      std::lock_guard<std::mutex> lock(m_shared->mutex);
      m_shared->failed[url] = cause;
    }
    return failedItem(cause);
  }
  return std::make_shared<FileImageItem>(QString(), title);
}

void FilePictureSource::retryImageAtIndex(ImageViewController*, int index) {
  if (index < 0 || index >= static_cast<int>(m_pictures.size())) return;
  const std::string url = m_pictures[static_cast<std::size_t>(index)]->url();
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->failed.erase(url);
  m_shared->triedOnAnswer.erase(url);
}

void FilePictureSource::willDisappearImageViewController(ImageViewController*) { m_pacing->stop(); }

}  // namespace halvio::app
