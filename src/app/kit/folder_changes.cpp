/*
 * Holds the process-wide announcer and compares folder URLs.
 */
#include "app/kit/folder_changes.h"

namespace halvio::kit {

FolderChanges& FolderChanges::instance() {
  static FolderChanges* changes = new FolderChanges;
  return *changes;
}

bool FolderChanges::sameFolder(QString a, QString b) {
  while (a.endsWith('/')) a.chop(1);
  while (b.endsWith('/')) b.chop(1);
  // A URL of slashes alone chops to nothing and matches no folder.
  return !a.isEmpty() && a == b;
}

}  // namespace halvio::kit
