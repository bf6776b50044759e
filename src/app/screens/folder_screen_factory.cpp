/*
 * Moves the folder handle into a newly allocated RemoteFilesViewController, returned as a plain
 * kit::Screen pointer.
 */
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/screen_factories.h"

namespace halvio::app {

kit::Screen* makeFolderScreen(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser) {
  return new RemoteFilesViewController(std::move(folder), chooser);
}

}  // namespace halvio::app
