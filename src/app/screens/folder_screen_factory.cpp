#include "app/screens/placeholder_screens.h"
#include "app/screens/screen_factories.h"

namespace halvio::app {

kit::Screen* makeFolderScreen(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser) {
  return new FolderPlaceholderScreen(std::move(folder), chooser);
}

}  // namespace halvio::app
