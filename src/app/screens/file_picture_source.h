#pragma once

// The gallery's data source and delegate over the picture files of a device
// folder: a picture that is in the file cache is shown from there; one that
// is not is downloaded into the cache when the gallery first asks for it
// (paced: the picture shown downloads first), and the gallery is told to
// refresh once its download has finished.
//
// A picture whose download failed says so on its page, with the cause, and
// is not downloaded again until the user asks for it (turns back to it, so
// that the gallery asks for it as its new current picture, or clicks its
// page) or its device is usable again: an SMB session with it was set up
// (by the photo backup, a folder screen, another download), which a bare
// connect of the device is not. A session that one of the gallery's own
// downloads set up does not count, and a failure is tried again only once
// as the device answers, so no failure is ever retried in a loop, whatever
// else uses the device meanwhile. While a failure is shown, the gallery
// asks the device at a gentle pace whether it answers again (one small SMB
// request, at most one per device every probe interval, 15 s by default);
// when it does, the failed pictures are downloaded once more, so a device
// that comes back brings its pictures without a key. Every failure names the
// device and the cause.

#include <QObject>
#include <QTimer>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/image_view_controller.h"

class File;

namespace halvio::app {

class GalleryDownloads;

class FilePictureSource : public QObject, public ImageViewControllerDataSource, public ImageViewControllerDelegate {
  Q_OBJECT
 public:
  // Serves gallery (which it also becomes a child of, so that it lives as
  // long as the gallery).
  FilePictureSource(std::vector<boost::shared_ptr<File>> pictures, ImageViewController* gallery);
  ~FilePictureSource() override;

  int numberOfImagesInController(ImageViewController* controller) override;
  ImageItemPtr imageItemAtIndex(ImageViewController* controller, int index) override;
  void retryImageAtIndex(ImageViewController* controller, int index) override;
  // The gallery closes: every held download goes on.
  void willDisappearImageViewController(ImageViewController* controller) override;

  // The least time between two probes of one device; tests shorten it.
  static void setProbeIntervalMs(int ms);
  static int probeIntervalMs();

 private:
  struct Shared;
  void subscribe();
  // The device answered again: the failed pictures are tried once more.
  static void deviceAnswered(const std::shared_ptr<Shared>& shared);
  // A failure is shown: the device is asked, now and then, whether it
  // answers again.
  void probeWhileFailed();
  void probeDevice();
  QString failureText(const std::string& cause) const;

  std::vector<boost::shared_ptr<File>> m_pictures;
  std::shared_ptr<Shared> m_shared;
  std::unique_ptr<GalleryDownloads> m_pacing;
  // The gallery's current index when it last asked for its current picture.
  int m_current = -1;
  boost::signals2::scoped_connection m_started;
  boost::signals2::scoped_connection m_finished;
  boost::signals2::scoped_connection m_deviceAnswered;
  QTimer m_probeTimer;
};

}  // namespace halvio::app
