/*
 * Draws three plain-coloured JPEGs into a folder below the tour's directory and back-dates each
 * file. The process is switched to that folder only after every picture has succeeded, so an early
 * return leaves its photo folder as it was.
 */
#include "app/tour/tour_photo_library.h"

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>

#include "platform/pictures_folder.h"

namespace halvio::app {

QString makeTourPhotoLibrary(const QString& tourDir, QString& error) {
  const QString folder = QDir::cleanPath(QDir(tourDir).absoluteFilePath(QStringLiteral("photo-library")));
  if (!QDir().mkpath(folder)) {
    error = QStringLiteral("cannot make the tour's photo library %1").arg(folder);
    return {};
  }
  const qint64 hour = 3600;
  const qint64 ages[] = {hour, 40 * 24 * hour, 400 * 24 * hour};
  const QColor colours[] = {QColor(200, 60, 40), QColor(40, 160, 60), QColor(50, 80, 200)};
  for (int i = 0; i < 3; ++i) {
    const QString path = folder + QStringLiteral("/IMG_000%1.JPG").arg(i + 1);
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(colours[i]);
    QFile file(path);
    // Saving comes first: writing the content after setting the time would bring the modification
    // time back to now. ReadWrite opens the saved file without truncating it.
    if (!picture.save(path, "JPG") || !file.open(QIODevice::ReadWrite) ||
        !file.setFileTime(QDateTime::currentDateTime().addSecs(-ages[i]),
                          QFileDevice::FileModificationTime)) {
      error = QStringLiteral("cannot write the tour's picture %1").arg(path);
      return {};
    }
  }
  halvio::usePicturesFolder(folder.toStdString());
  return folder;
}

}  // namespace halvio::app
