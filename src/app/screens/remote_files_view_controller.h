#pragma once

#include <QCache>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/screens/download_view_controller.h"
#include "app/screens/web_link_dialog.h"
#include "app/shell/choose_folder_delegate.h"
#include "app/shell/table_with_status_view_controller.h"

class Device;
class File;
class QAction;
#include <QDialog>
class QPushButton;
class Share;

namespace halvio::app {

class ThumbnailLoader;
struct FolderRows;

// The folder screen: the children of one folder of a device share, first as
// the offline catalogue keeps them, then, with the device connected, as
// listed over SMB. Folders open the next folder screen; files open in the
// gallery (pictures), the movie player (audio, video) or the desktop's
// default application (after a download through the download screen; only
// the kinds the application knows without asking, never a program). A
// file's menu shares the local copy, creates a web link, deletes the local
// copy. In choose-folder mode (a chooser is set) it lists folders only and
// offers to choose the folder shown or to create one in it.
//
// Every action keeps the File it was asked for (not its row), as the listing
// may change between the tap and the action. Results of listings, thumbnails
// and downloads reach the screen on the main queue and are dropped once it
// has gone. GUI thread only.
//
// The rows of a listing (and of a new order or a device that connected) are
// built on a worker thread and applied as a whole when ready; the newest
// build wins. A change of one file (a thumbnail that arrived, a download that
// started or ended) changes its row only, found through the URL indexes.
class RemoteFilesViewController : public TableWithStatusViewController, public DownloadViewControllerDelegate {
  Q_OBJECT
 public:
  RemoteFilesViewController(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser, QWidget* parent = nullptr);
  ~RemoteFilesViewController() override;

  // What a row shows.
  struct RowView {
    bool folder = false;
    bool emptyFolderRow = false;
    QString name;
    QString size;  // files only
    QString date;  // files only
    bool cached = false;      // the cached mark
    bool grey = false;        // the device is not connected
    QString thumbnailUrl;     // files with a media-server thumbnail (row_tag::kThumbnailUrl)
    bool showsThumbnail = false;  // the thumbnail is drawn (not the type icon)
  };

  // What the screen last opened for a file, for the tour and the tests.
  struct Opened {
    enum Kind { None, Gallery, Player, DefaultApplication, SharedCopy, Mail } kind = None;
    std::vector<boost::shared_ptr<File>> files;  // the gallery's or player's list
    int index = -1;
    std::vector<std::string> addresses;  // the player's: local paths or stream addresses
    QString path;                        // the opened or copied local file, the mail address
  };

  boost::shared_ptr<File> file() const { return m_file; }
  // A new File of the same folder (the parent's fresh listing): lists again,
  // offline first.
  void setFile(boost::shared_ptr<File> folder);
  boost::shared_ptr<Device> device() const { return m_device; }
  void setShareName(const QString& name) { m_shareName = name; }
  RemoteFilesViewController* childCtrl() const { return m_childCtrl; }
  ChooseFolderDelegate* chooseFolderDelegate() const { return m_chooser; }

  // The listing (display order) and the table's rows.
  const std::vector<boost::shared_ptr<File>>& files() const { return m_files; }
  bool hasListing() const { return m_hasListing; }
  bool refreshing() const { return m_refreshing; }
  // Rows are being built on a worker (the rows shown are the previous ones).
  bool rowsBuilding() const { return m_buildRunning; }
  // Live listings applied so far; thumbnails fetched from the device so far.
  int liveListings() const { return m_liveListings; }
  // Live listings whose media items came after their rows.
  int pairedListings() const { return m_pairedListings; }
  int thumbnailsFetched() const;
  int rowCount() const;
  RowView rowView(int row) const;
  QString statusText();
  const Opened& lastOpened() const { return m_opened; }
  QDialog* alert() const { return m_alert; }
  // The last message of an action (a file that cannot be opened, ...).
  QDialog* message() const { return m_message; }
  // The web link just made, while its dialog is open.
  WebLinkDialog* webLinkDialog() const { return m_webLink; }

  // Lists the folder: offline from the catalogue, or live (a device that is
  // not connected is asked to connect, and the live listing follows).
  void requestChildrenOnline(bool online);
  // Opening: connects a device whose last connect failed (see the .cpp).
  void connectAfterAFailure();
  // The device became connected: this screen and the one above list again.
  void updateConnectionState();
  // Media-server items may have arrived: rows are redrawn here and above.
  void updateDLNA();
  // The status header's pull (F5, Ctrl+R): lists the folder live, a device
  // that is not connected connected first.
  void refresh();

  // The user's actions (also reached by clicks and the bar's items).
  void selectRow(int row);
  void showFileMenu(int row);
  void showSortMenu();
  void createFolder();
  void choseThisFolder();
  QAction* sortItem() const { return m_sortItem; }
  QAction* createFolderItem() const { return m_createFolderItem; }
  QPushButton* chooseButton() const { return m_chooseButton; }

  // Where a shared local copy goes: asks the user for a folder (a folder
  // dialog unless a test installs its own chooser); empty: cancelled.
  static void setShareFolderChooserForTests(std::function<QString(QWidget*)> chooser);

  // DownloadViewControllerDelegate.
  QIcon previewImage(DownloadViewController* screen) override;
  void downloadFinish(DownloadViewController* screen, bool succeeded) override;

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  void viewDidDisappear() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class PendingAction { None, View, Share };

  // Listing (remote_files_view_controller.cpp).
  void onFilesReceived(bool online, std::vector<boost::shared_ptr<File>> files, const QString& error);
  void onListingError(const QString& message);
  // The media server paired the listing shown after its rows came.
  void mediaItemsArrived();
  void setFilesInt(std::vector<boost::shared_ptr<File>> files, bool online);
  void sortFiles();
  void refreshStatus();
  // Rebuilds every row on a worker (sorted first when asked); a listing not
  // yet applied is carried into the new build.
  void reloadRows(bool sort = false);
  void applyBuiltRows(std::uint64_t generation, FolderRows built);
  // Shows rows with row as the current one (when there is such a row).
  void applyRows(QVector<kit::TableRow> rows, int row);
  void reloadRowOf(const std::string& smbUrl);
  // Rebuilds the rows marked as cached (after the cache was emptied).
  void reloadCachedRows();
  void thumbnailArrived(const std::string& url, const std::string& path, const QImage& picture);
  void markThumbnail(int row, const QString& path);
  QIcon rowIcon(const kit::TableRow& row);
  void showError(const QString& text, bool smbError);
  // Rows are grey while the device is not connected or its last listing of
  // this folder failed.
  bool rowsGrey() const;
  void subscribeDevice();
  void subscribeDownloads();

  // Actions (remote_files_actions.cpp).
  void openFolder(const boost::shared_ptr<File>& folder);
  // A tap on a file (or "Open"): view, stream or download first; with no
  // local copy and the device not connected, a message says why not.
  void openFile(const boost::shared_ptr<File>& file);
  void viewOrStreamFile(const boost::shared_ptr<File>& file);
  void viewFile(const boost::shared_ptr<File>& file);
  // Hands the local copy to the desktop's application (never a program).
  void openWithDesktop(const boost::shared_ptr<File>& file, const QString& path);
  void streamFile(const boost::shared_ptr<File>& file);
  void downloadFileWithAction(const boost::shared_ptr<File>& file, PendingAction action);
  void shareFileAskingFirst(const boost::shared_ptr<File>& file);
  void shareFile(const boost::shared_ptr<File>& file);
  // Puts a copy of source at target (replacing what is there), and says so.
  void saveCopy(const boost::shared_ptr<File>& file, const QString& source, const QString& target);
  // path, or "name (2).ext" and so on beside it: the first free name.
  static QString freeLocalName(const QString& path);
  void deleteLocalCopy(const boost::shared_ptr<File>& file);
  void createWebLinkForFile(const boost::shared_ptr<File>& file);
  void webLinkCreated(const std::string& link);
  void showMessage(const QString& title, const QString& text);
  void buildChooserToolbar();
  int rowOf(const boost::shared_ptr<File>& file) const;

  boost::shared_ptr<File> m_file;
  boost::shared_ptr<Device> m_device;
  std::vector<boost::shared_ptr<File>> m_files;  // the rows shown, in order
  bool m_hasListing = false;

  // The rows being built: what the next applied rows show, and what applying
  // them completes (a listing, live or not).
  std::vector<boost::shared_ptr<File>> m_nextFiles;
  std::uint64_t m_rowsGeneration = 0;
  bool m_buildRunning = false;
  bool m_listingPending = false;
  bool m_listingOnline = false;
  // The last online listing was asked for while the device's media server
  // was being checked: it may lack the server's items, and is asked for
  // again once the check found the server.
  bool m_listedBeforeMediaCheck = false;
  bool m_sortPending = false;
  std::optional<bool> m_sortedByDate;  // the order of the rows: by date or by name
  // Changes of single files while a build runs, applied again on its rows.
  std::vector<std::string> m_changedSinceBuild;   // smb URLs
  std::vector<std::string> m_arrivedSinceBuild;   // thumbnail URLs
  std::unordered_map<std::string, int> m_rowOfUrl;        // smb URL -> row
  std::unordered_map<std::string, int> m_rowOfThumbnail;  // thumbnail URL -> row
  // Thumbnail pictures drawn lately, by thumbnail URL (cost in KiB).
  QCache<QString, QIcon> m_pictures;
  ChooseFolderDelegate* m_chooser;
  QString m_shareName;
  QPointer<RemoteFilesViewController> m_childCtrl;

  bool m_updateOnAppear = true;
  bool m_refreshing = false;
  int m_liveListings = 0;
  int m_pairedListings = 0;
  bool m_awaitingConnection = false;
  int m_deviceState = 0;  // the last Device::State the device announced
  bool m_visible = false;
  bool m_isSmbError = false;
  QPointer<QDialog> m_alert;
  QPointer<QDialog> m_message;
  QPointer<WebLinkDialog> m_webLink;
  QString m_errorStatus;        // why the last listing failed
  // The failure the header showed last (shown text), kept under
  // "Connecting..." or "Refreshing..." while the next try runs; empty once
  // a status that is no failure shows.
  QString m_shownFailure;
  bool m_listingFailed = false;  // until a live listing comes

  // The file of the last action and the action to run after its download.
  boost::shared_ptr<File> m_fileForAction;
  PendingAction m_action = PendingAction::None;
  boost::shared_ptr<File> m_fileToView;
  Opened m_opened;

  std::shared_ptr<ThumbnailLoader> m_thumbnails;
  boost::signals2::scoped_connection m_cnDeviceState;
  boost::signals2::scoped_connection m_cnMediaChecked;
  boost::signals2::scoped_connection m_cnDownloadStarted;
  boost::signals2::scoped_connection m_cnDownloadFinish;
  boost::signals2::scoped_connection m_cnDownloadProgress;

  QAction* m_sortItem;
  QAction* m_createFolderItem;
  QPushButton* m_chooseButton = nullptr;
};

}  // namespace halvio::app
