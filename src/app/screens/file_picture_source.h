#pragma once

// The gallery's data source and delegate over the picture files of a device
// folder: a picture that is in the file cache is shown from there; one that
// is not is downloaded into the cache when the gallery first asks for it,
// and the gallery is told to refresh once its download has finished.

#include <QObject>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <vector>

#include "app/screens/image_view_controller.h"

class File;

namespace halvio::app {

class FilePictureSource : public QObject, public ImageViewControllerDataSource, public ImageViewControllerDelegate {
  Q_OBJECT
 public:
  // Serves gallery (which it also becomes a child of, so that it lives as
  // long as the gallery).
  FilePictureSource(std::vector<boost::shared_ptr<File>> pictures, ImageViewController* gallery);
  ~FilePictureSource() override;

  int numberOfImagesInController(ImageViewController* controller) override;
  ImageItemPtr imageItemAtIndex(ImageViewController* controller, int index) override;
  void willDisappearImageViewController(ImageViewController* controller) override;

 private:
  struct Shared;
  std::vector<boost::shared_ptr<File>> m_pictures;
  std::shared_ptr<Shared> m_shared;
  boost::signals2::scoped_connection m_finished;
};

}  // namespace halvio::app
