/*
 * Decides from a file's extension whether it is a picture or can be streamed, and finds the
 * addresses for its thumbnail and for playback. The two type checks use different tables: Qt's
 * MIME database for pictures, the streaming server's for audio and video. Playback prefers the
 * local copy over the streaming server.
 */
#include "app/screens/file_kinds.h"

#include <QMimeDatabase>
#include <QString>
#include <boost/filesystem/path.hpp>
#include <exception>

#include "media/streaming/mime_types.h"
#include "media/streaming/streaming_server.h"
#include "media/upnp_object.h"
#include "model/file.h"
#include "platform/log.h"

namespace halvio::app {

bool isImageFile(const File& file) {
  const QString name = QString::fromStdString(file.name());
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  // Only the last extension counts: "trip.old.JPG" is looked up as "x.JPG", so the rest of the
  // name cannot match a pattern of the database.
  const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(QStringLiteral("x") + name.mid(dot));
  return !types.isEmpty() && types.front().name().startsWith(QLatin1String("image/"));
}

std::string localPathOf(const File& file) {
  try {
    return file.localPath();
  } catch (const std::exception&) {
    return std::string();
  }
}

bool canStreamFile(const File& file) {
  const std::string path = localPathOf(file);
  const std::string extension = boost::filesystem::path(path).filename().extension().string();
  // A failed localPathOf also ends here, as its empty path has no extension.
  if (extension.empty()) return false;
  const std::string type = http::server::mime_types::extension_to_type(extension);
  return type.size() >= 5 && (type.compare(0, 5, "video") == 0 || type.compare(0, 5, "audio") == 0);
}

std::string thumbnailUrl(const File& file) {
  boost::shared_ptr<UPnP::Item> item = file.upnpItem();
  return item ? item->thumbnailUrl() : std::string();
}

std::vector<std::string> playableAddresses(const std::vector<boost::shared_ptr<File>>& files) {
  std::vector<std::string> addresses;
  for (const auto& file : files) {
    if (file->isDownloaded()) {
      addresses.push_back(localPathOf(*file));
      continue;
    }
    // A server that cannot listen leaves the address empty: the player asks
    // again and shows why, with Try again.
    try {
      addresses.push_back(StreamingServer::instance().streamableUrl(file->url()));
    } catch (const std::exception& e) {
      HALVIO_LOG("streaming server: " << halvio::quotedForLog(StreamingServer::failureText(e)));
      // The empty entry keeps the list aligned with the input: address i belongs to file i.
      addresses.emplace_back();
    }
  }
  return addresses;
}

}  // namespace halvio::app
