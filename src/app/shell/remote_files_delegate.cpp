/*
 * Ties a folder screen to its delegate screen without either class knowing of the link: a small
 * named child object of the folder screen holds a guarded pointer, so it is deleted with the
 * folder screen and reads null once the delegate screen is gone.
 */
#include "app/shell/remote_files_delegate.h"

#include <QPointer>

#include "app/kit/screen.h"

namespace halvio::app {
namespace {

// A child of the folder screen that remembers its delegate screen.
class DelegateLink : public QObject {
 public:
  DelegateLink(QObject* parent, kit::Screen* target) : QObject(parent), delegateScreen(target) {
    setObjectName("remoteFilesDelegateLink");
  }
  QPointer<kit::Screen> delegateScreen;
};

DelegateLink* linkOf(const kit::Screen* folderScreen) {
  if (!folderScreen) return nullptr;
  // The name alone justifies the static_cast, so no other child may carry it.
  for (QObject* child : folderScreen->children())
    if (child->objectName() == "remoteFilesDelegateLink") return static_cast<DelegateLink*>(child);
  return nullptr;
}

}  // namespace

void setRemoteFilesDelegate(kit::Screen* folderScreen, kit::Screen* delegateScreen) {
  if (!folderScreen) return;
  // Reusing the link keeps one per folder screen; a null delegateScreen clears it.
  if (DelegateLink* link = linkOf(folderScreen))
    link->delegateScreen = delegateScreen;
  else
    new DelegateLink(folderScreen, delegateScreen);
}

RemoteFilesViewControllerDelegate* remoteFilesDelegate(const kit::Screen* folderScreen) {
  DelegateLink* link = linkOf(folderScreen);
  // Also null when the screen does not implement the interface.
  return link && link->delegateScreen ? dynamic_cast<RemoteFilesViewControllerDelegate*>(link->delegateScreen.data())
                                      : nullptr;
}

}  // namespace halvio::app
