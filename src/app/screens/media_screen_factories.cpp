#include <QList>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "app/kit/shown_name.h"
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

// The streaming server's address of an smb URL, or an empty URL and why.
QUrl streamingAddress(const std::string& smbUrl, QString& problem) {
  try {
    return QUrl(QString::fromStdString(StreamingServer::instance().streamableUrl(smbUrl)));
  } catch (const std::exception& e) {
    problem = QString::fromStdString(StreamingServer::failureText(e));
    return QUrl();
  }
}

// Why an address could not be made, by index, for the player's first look;
// a later look (Try again) asks the streaming server again.
using Problems = std::map<int, QString>;

QList<QUrl> playerAddresses(const std::vector<boost::shared_ptr<File>>& items, Problems& problems) {
  QList<QUrl> urls;
  for (const boost::shared_ptr<File>& file : items) {
    // The cached copy when there is one, else the streaming server's address.
    if (file->isDownloaded()) {
      urls.append(QUrl::fromLocalFile(QString::fromStdString(file->localPath())));
      continue;
    }
    QString problem;
    urls.append(streamingAddress(file->url(), problem));
    // The player shows the cause when it comes to this one.
    if (urls.back().isEmpty()) problems[urls.size() - 1] = problem;
  }
  return urls;
}

}  // namespace

kit::Screen* makeMoviePlayer(std::vector<boost::shared_ptr<File>> items, int index) {
  auto problems = std::make_shared<Problems>();
  auto* player = new MyMoviePlayerViewController(playerAddresses(items, *problems), index);
  std::vector<std::string> sources;
  for (const boost::shared_ptr<File>& file : items) sources.push_back(file->url());
  player->setAddressSource([problems, sources](int at, QString& problem) -> QUrl {
    const auto known = problems->find(at);
    if (known != problems->end()) {
      problem = known->second;
      problems->erase(known);
      return QUrl();
    }
    if (at < 0 || at >= static_cast<int>(sources.size())) return QUrl();
    return streamingAddress(sources[at], problem);
  });
  // A stream that fails names the file's device and what is wrong with it.
  std::vector<boost::weak_ptr<Device>> devices;
  QStringList names;
  for (const boost::shared_ptr<File>& file : items) {
    devices.push_back(file->device());
    names.append(kit::nameText(file->name()));
  }
  player->setOriginSource([devices, names](int at) {
    MyMoviePlayerViewController::Origin origin;
    origin.fileName = names.value(at);
    const boost::shared_ptr<Device> device =
        at >= 0 && at < static_cast<int>(devices.size()) ? devices[at].lock() : boost::shared_ptr<Device>();
    if (!device) return origin;
    origin.deviceName = QString::fromStdString(device->name());
    origin.problem = deviceProblemText(*device);
    return origin;
  });
  return player;
}

kit::Screen* makeBackupSettingsScreen(bool turnOn) {
  auto* settings = new PhotosSettingsViewController;
  if (turnOn) settings->turnOnWhenShown();
  return settings;
}

}  // namespace halvio::app
