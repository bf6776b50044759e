#pragma once

namespace halvio::kit {
class Screen;
}

namespace halvio::app {

class ChooseFolderDelegate;

// The chooser a devices, shares or folder screen reports to (null: none).
ChooseFolderDelegate* chooserOf(kit::Screen* screen);

// Cancel in a choose-folder screen: the whole flow ends, nothing chosen. A
// chooser presented on its own goes away; one pushed onto another screen's
// navigation (the photo backup's) pops back to that screen.
void cancelChooseFolder(kit::Screen* screen);

}  // namespace halvio::app
