#include <QList>
#include <QUrl>
#include <exception>

#include "app/screens/device_problem.h"
#include "app/screens/file_picture_source.h"
#include "app/screens/image_view_controller.h"
#include "app/screens/my_movie_player_view_controller.h"
#include "app/screens/photos_settings_view_controller.h"
#include "app/screens/screen_factories.h"
#include "media/streaming/streaming_server.h"
#include "model/device.h"
#include "model/file.h"
#include "platform/log.h"

namespace halvio::app {

kit::Screen* makeImageViewer(std::vector<boost::shared_ptr<File>> pictures, int index) {
  auto* gallery = new ImageViewController;
  auto* source = new FilePictureSource(std::move(pictures), gallery);
  gallery->setDataSource(source);
  gallery->setDelegate(source);
  gallery->setCurrentIndex(index);
  return gallery;
}

namespace {

QList<QUrl> playerAddresses(const std::vector<boost::shared_ptr<File>>& items) {
  QList<QUrl> urls;
  for (const boost::shared_ptr<File>& file : items) {
    try {
      // The cached copy when there is one, else the streaming server's address.
      if (file->isDownloaded())
        urls.append(QUrl::fromLocalFile(QString::fromStdString(file->localPath())));
      else
        urls.append(QUrl(QString::fromStdString(StreamingServer::instance().streamableUrl(file->url()))));
    } catch (const std::exception& e) {
      // The player shows the error when it comes to this one.
      HALVIO_LOG("player: " << file->name() << ": " << e.what());
      urls.append(QUrl());
    }
  }
  return urls;
}

}  // namespace

kit::Screen* makeMoviePlayer(std::vector<boost::shared_ptr<File>> items, int index) {
  auto* player = new MyMoviePlayerViewController(playerAddresses(items), index);
  // A stream that fails names the file's device and what is wrong with it.
  std::vector<boost::weak_ptr<Device>> devices;
  for (const boost::shared_ptr<File>& file : items) devices.push_back(file->device());
  player->setOriginSource([devices](int at) {
    MyMoviePlayerViewController::Origin origin;
    const boost::shared_ptr<Device> device =
        at >= 0 && at < static_cast<int>(devices.size()) ? devices[at].lock() : boost::shared_ptr<Device>();
    if (!device) return origin;
    origin.deviceName = QString::fromStdString(device->name());
    origin.problem = deviceProblemText(*device);
    return origin;
  });
  return player;
}

kit::Screen* makeBackupSettingsScreen() { return new PhotosSettingsViewController; }

}  // namespace halvio::app
