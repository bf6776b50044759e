#pragma once

#include "app/shell/my_tab_bar_controller.h"

namespace halvio::app {

// The screens of the application's root tab bar as they are today: the
// devices tab, the photo backup and settings tabs, the sign-in, the
// choose-folder chooser and the upload (placeholders where the real screens
// come with later issues).
RootScreens makeAppScreens();

}  // namespace halvio::app
