#include "app/screens/file_picture_source.h"

#include <QPointer>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "app/kit/main_queue.h"
#include "model/file.h"
#include "model/transfer_manager.h"
#include "platform/log.h"

namespace halvio::app {
namespace {

class FileImageItem : public ImageItem {
 public:
  FileImageItem(QString path, QString title) : m_path(std::move(path)), m_title(std::move(title)) {}
  QString imageURL() const override { return m_path; }
  QString title() const override { return m_title; }

 private:
  QString m_path;
  QString m_title;
};

}  // namespace

// What the download slot (on a download's thread) shares with the source:
// the URLs it asked for, and the gallery, read on the GUI thread only.
struct FilePictureSource::Shared {
  std::mutex mutex;  // guards requested
  std::set<std::string> requested;
  QPointer<ImageViewController> gallery;  // GUI thread only
};

FilePictureSource::FilePictureSource(std::vector<boost::shared_ptr<File>> pictures, ImageViewController* gallery)
    : QObject(gallery), m_pictures(std::move(pictures)), m_shared(std::make_shared<Shared>()) {
  m_shared->gallery = gallery;
  std::weak_ptr<Shared> weak = m_shared;
  m_finished = TransferManager::instance().downloadFinished.connect([weak](const std::string& url, std::exception*) {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->requested.count(url)) return;
    }
    // The gallery shows the current picture again; a failed download keeps
    // its indicator spinning only until the gallery asks again.
    kit::postToMain([weak] {
      if (std::shared_ptr<Shared> alive = weak.lock(); alive && alive->gallery) alive->gallery->refreshImage();
    });
  });
}

FilePictureSource::~FilePictureSource() = default;

int FilePictureSource::numberOfImagesInController(ImageViewController*) { return static_cast<int>(m_pictures.size()); }

ImageItemPtr FilePictureSource::imageItemAtIndex(ImageViewController*, int index) {
  if (index < 0 || index >= static_cast<int>(m_pictures.size())) return nullptr;
  const boost::shared_ptr<File>& file = m_pictures[static_cast<std::size_t>(index)];
  const QString title = QString::fromStdString(file->name());
  const std::string url = file->url();
  try {
    if (file->isDownloaded()) return std::make_shared<FileImageItem>(QString::fromStdString(file->localPath()), title);
    {
      std::lock_guard<std::mutex> lock(m_shared->mutex);
      m_shared->requested.insert(url);
    }
    // A download already running for it is not started twice (download()
    // answers false); one that failed is tried again.
    TransferManager::instance().download(url);
  } catch (const std::exception& e) {
    HALVIO_LOG("gallery: " << file->name() << ": " << e.what());
  }
  return std::make_shared<FileImageItem>(QString(), title);
}

void FilePictureSource::willDisappearImageViewController(ImageViewController*) {}

}  // namespace halvio::app
