/*
 * Finds the chooser a screen reports to and ends the flow around it, by comparing chooserOf()
 * along the navigation stack to learn where that flow began.
 */
#include "app/screens/choose_folder_cancel.h"

#include "app/kit/navigation_controller.h"
#include "app/screens/devices_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/shares_view_controller.h"

namespace halvio::app {

ChooseFolderDelegate* chooserOf(kit::Screen* screen) {
  if (auto* devices = qobject_cast<DevicesViewController*>(screen)) return devices->chooseFolderDelegate();
  if (auto* shares = qobject_cast<SharesViewController*>(screen)) return shares->chooseFolderDelegate();
  if (auto* folder = qobject_cast<RemoteFilesViewController*>(screen)) return folder->chooseFolderDelegate();
  return nullptr;
}

void cancelChooseFolder(kit::Screen* screen) {
  if (!screen) return;
  kit::NavigationController* nav = screen->navigationController();
  ChooseFolderDelegate* chooser = chooserOf(screen);
  if (!nav || !chooser) {
    screen->dismiss();
    return;
  }
  const QList<kit::Screen*> stack = nav->screens();
  // The lowest screen with this chooser starts the flow. With [backup, devices, shares], the last
  // two sharing it, first is 1 and the pop goes to index 0. A first of 0 leaves nothing beneath
  // the flow to return to, so the screen is dismissed.
  int first = -1;
  for (int i = 0; i < stack.size() && first < 0; ++i)
    if (chooserOf(stack[i]) == chooser) first = i;
  if (first <= 0)
    screen->dismiss();
  else
    nav->popTo(stack[first - 1]);
}

}  // namespace halvio::app
