#pragma once

#include <string>

namespace halvio::kit {
class Screen;
}

namespace halvio::app {

// The receiver of a folder chosen in the devices, shares and folder screens'
// choose-folder mode.
class ChooseFolderDelegate {
 public:
  virtual ~ChooseFolderDelegate() = default;
  virtual bool showCancelButton() const = 0;
  // The chooser runs for a file to upload (not for the photo backup).
  virtual bool forFileSharing() const = 0;
  // The name of the one file this chooser is for, shown in its titles;
  // empty: none named.
  virtual std::string fileName() const { return {}; }
  // url: the chosen folder's smb URL; sender: the choosing screen.
  virtual void setUrlForBackup(const std::string& url, kit::Screen* sender) = 0;
};

}  // namespace halvio::app
