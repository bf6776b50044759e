/*
 * Hands out factories for the top-level screens: none is built until its lambda runs, each call
 * makes a new one, and no pointer is kept here, so the caller must take it over.
 */
#include "app/screens/root_screens.h"

#include "app/kit/strings.h"
#include "app/screens/devices_view_controller.h"
#include "app/screens/login_view_controller.h"
#include "app/screens/photos_view_controller.h"
#include "app/screens/settings_view_controller.h"
#include "app/screens/upload_view_controller.h"

namespace halvio::app {

RootScreens makeAppScreens() {
  RootScreens screens;
  screens.devices = [] { return new DevicesViewController(nullptr); };
  screens.otherTabs = {
      [] { return static_cast<kit::Screen*>(new PhotosViewController); },
      [] { return new SettingsViewController; },
  };
  screens.signIn = [] { return new LoginViewController; };
  // Same class as screens.devices, which passes a null chooser instead.
  screens.chooseFolder = [](ChooseFolderDelegate* chooser) { return new DevicesViewController(chooser); };
  screens.upload = [](const QString& local, const QString& remote) {
    // Both paths are set before the caller gets the screen.
    auto* upload = new UploadViewController;
    upload->setLocalUrl(local);
    upload->setRemoteUrl(remote);
    return upload;
  };
  return screens;
}

}  // namespace halvio::app
