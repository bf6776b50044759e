#include "app/screens/root_screens.h"

#include "app/kit/strings.h"
#include "app/screens/photos_view_controller.h"
#include "app/screens/placeholder_screens.h"
#include "app/screens/upload_view_controller.h"

namespace halvio::app {

RootScreens makeAppScreens() {
  RootScreens screens;
  screens.devices = [] { return new DevicesPlaceholderScreen(nullptr); };
  screens.otherTabs = {
      [] { return static_cast<kit::Screen*>(new PhotosViewController); },
      [] {
        return new PlaceholderScreen(kit::localized("SETTINGS"),
                                     QStringLiteral("the settings screen (account, cache, sign-out) comes here."));
      },
  };
  screens.signIn = [] { return new SignInPlaceholderScreen; };
  screens.chooseFolder = [](ChooseFolderDelegate* chooser) { return new DevicesPlaceholderScreen(chooser); };
  screens.upload = [](const QString& local, const QString& remote) {
    auto* upload = new UploadViewController;
    upload->setLocalUrl(local);
    upload->setRemoteUrl(remote);
    return upload;
  };
  return screens;
}

}  // namespace halvio::app
