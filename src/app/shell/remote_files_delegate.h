#pragma once

#include <cstdint>

class Share;

namespace halvio::kit {
class Screen;
}

namespace halvio::app {

// Told by a folder screen opened for a share's root about the SMB status a
// listing of that share ended with (the shares screen uses it to ask for the
// share's credentials after an access-denied or logon-failure status).
class RemoteFilesViewControllerDelegate {
 public:
  virtual ~RemoteFilesViewControllerDelegate() = default;
  // Any thread. code: the NT status as its unsigned 32-bit value; share: the
  // share of the folder (null when the device has none of that name), held
  // by the caller under the device mutex for the call.
  virtual void smbErrorCode(std::int64_t code, const Share* share) = 0;
};

// The delegate of a folder screen, kept on the folder screen as a guarded
// link: the delegate screen (which implements the interface) may go first.
// GUI thread only; a folder screen reads it there and hands it on.
void setRemoteFilesDelegate(kit::Screen* folderScreen, kit::Screen* delegateScreen);
// Null when none was set or the delegate screen is gone.
RemoteFilesViewControllerDelegate* remoteFilesDelegate(const kit::Screen* folderScreen);

}  // namespace halvio::app
