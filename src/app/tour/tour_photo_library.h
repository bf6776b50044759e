#pragma once

#include <QString>

namespace halvio::app {

// The photo library the tour backs up: a folder of its own inside the
// screenshots' folder (DIR/photo-library), never the user's Pictures, with
// three pictures dated an hour, forty days and four hundred days ago, so
// that the photos tab shows them by period. Made (or made whole again) on
// every tour, then given to the whole process as its photo folder
// (halvio::usePicturesFolder), before anything asks for it. Returns the
// folder; empty with the cause in error when it cannot be made.
QString makeTourPhotoLibrary(const QString& tourDir, QString& error);

}  // namespace halvio::app
