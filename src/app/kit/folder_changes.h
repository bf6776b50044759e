#pragma once

#include <QObject>
#include <QString>

namespace halvio::kit {

// What the application changed in a device folder (an upload that ended),
// announced to every screen that shows that folder, so that each lists it
// again wherever it is. GUI thread only.
class FolderChanges : public QObject {
  Q_OBJECT
 public:
  static FolderChanges& instance();

  void announce(const QString& folderUrl) { emit changed(folderUrl); }
  // Whether two smb URLs name one folder (a trailing '/' aside).
  static bool sameFolder(QString a, QString b);

 signals:
  void changed(const QString& folderUrl);
};

}  // namespace halvio::kit
