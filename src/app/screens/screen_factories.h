#pragma once

// Where one screen opens another that lives in its own file. Each factory is
// defined next to the screen it makes, so a screen that opens another needs
// only this header.

#include <boost/shared_ptr.hpp>
#include <vector>

class File;

namespace halvio::kit {
class Screen;
}

namespace halvio::app {

class ChooseFolderDelegate;

// The listing of a device folder (a share's root or any folder below it);
// with a chooser it runs in choose-folder mode.
kit::Screen* makeFolderScreen(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser);

// The gallery over the pictures of a folder, opened at index.
kit::Screen* makeImageViewer(std::vector<boost::shared_ptr<File>> pictures, int index);

// The movie player over the audio and video files of a folder, starting at index.
kit::Screen* makeMoviePlayer(std::vector<boost::shared_ptr<File>> items, int index);

// The photo backup settings (on/off, device folder, cellular); turnOn: the
// switch is ticked as it appears (PhotosSettingsViewController::turnOnWhenShown).
kit::Screen* makeBackupSettingsScreen(bool turnOn = false);

}  // namespace halvio::app
