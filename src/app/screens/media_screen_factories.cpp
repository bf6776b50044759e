#include "app/kit/strings.h"
#include "app/screens/placeholder_screens.h"
#include "app/screens/screen_factories.h"

namespace halvio::app {

kit::Screen* makeImageViewer(std::vector<boost::shared_ptr<File>>, int) {
  return new PlaceholderScreen(QStringLiteral("Pictures"), QStringLiteral("the gallery comes here."));
}

kit::Screen* makeMoviePlayer(std::vector<boost::shared_ptr<File>>, int) {
  return new PlaceholderScreen(QStringLiteral("Player"), QStringLiteral("the movie player comes here."));
}

kit::Screen* makeBackupSettingsScreen() {
  return new PlaceholderScreen(kit::localized("CAMERA_UPLOAD"),
                               QStringLiteral("the photo backup settings come here."));
}

}  // namespace halvio::app
