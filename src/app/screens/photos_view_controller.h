#pragma once

// The photo backup tab's screen: what the backup manager is doing (a status
// picture, two labels, a progress bar, an activity indicator, and the
// enable, retry and stop buttons), the photos backed up so far as a grid of
// thumbnails by age (today, this week, this month, older), and the number
// of photos still to back up as the tab's badge. An error is retried by
// itself ten seconds later (then twice as long each time), unless the photo
// library could not be listed (the folder and the cause are shown; a new
// listing comes when the folder changes, or with Retry); while a try that
// follows a failure runs, "Connecting..." shows beside that failure's cause,
// which stays until a new cause replaces it or a photo goes up. When the tab
// says the backup is done, the grid shows every photo it holds. The
// manager's signals come on its own threads; the screen acts on them on the
// main queue only.

#include <QDate>
#include <QElapsedTimer>
#include <QTimer>
#include <QImage>
#include <QString>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/screen.h"
#include "app/screens/photo_grid.h"
#include "backup/asset.h"
#include "backup/backup_error.h"

class BackupManager;
class Device;
class PhotosUploader;
class QGridLayout;
class QLabel;
namespace halvio::kit {
class WrappingLabel;
}
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvio {
class PhotoLibrary;
}

namespace halvio::app {

class PhotosViewController : public kit::Screen {
  Q_OBJECT
 public:
  // The first automatic retry after an error; each failure in a row doubles
  // it, up to kMaxRetryDelayMs.
  static constexpr int kRetryDelayMs = 10000;
  static constexpr int kMaxRetryDelayMs = 5 * 60 * 1000;
  static constexpr int kThumbnailSize = PhotoGrid::kCellSize;
  // The grid follows the backed-up photos at most this often.
  static constexpr int kSectionsIntervalMs = 250;
  // The status area and the badge follow a backup's progress at most this
  // often (the last change always shown).
  static constexpr int kRefreshIntervalMs = 200;

  // library: where thumbnails are read (null: the user's Pictures folder).
  explicit PhotosViewController(std::shared_ptr<halvio::PhotoLibrary> library = nullptr, QWidget* parent = nullptr);
  ~PhotosViewController() override;

  // The detail of a backup that is done: "All photos are backed up", or,
  // when the library's listing left things out (BackupManager::leftOut),
  // how many and the first of them. With photos still to upload (a try
  // that has just connected), how many are left instead.
  static QString completedText(const std::vector<std::string>& leftOut, std::size_t toUpload = 0);
  // "1 photo left to back up", "3 photos left to back up".
  static QString leftText(std::size_t toUpload);
  // The photos not backed up yet: those to upload and those held back until
  // they have settled (still being written).
  static std::size_t photosLeft(const BackupManager& manager);

  // The user text of a backup error. device: the backup device, when known;
  // a failure to reach it names it once, with its cause.
  static QString stringForError(const Error& error, const Device* device = nullptr);
  // Whether the error's cause is the folder or the device (gone, full,
  // refusing, not reachable, a link that broke), so that another folder is
  // offered; never for a photo library that could not be listed.
  static bool choosingAnotherFolderHelps(const Error& error, bool libraryProblem);

  void updateUIStateAndPhotos(bool sections);
  void updateSections();
  void updateControls();
  void updateBadge();
  QString progressCaption() const;
  void retryUpload();
  // The stop button: asks, then turns the backup off.
  void cancelUpload();

  // Whether the photo library may not be read (denied); by default, the
  // Pictures folder exists and cannot be read. Asked only while the backup
  // is on: a backup that is off says so whatever the library.
  void setLibraryAccessCheck(std::function<bool()> denied) { m_accessDenied = std::move(denied); }

  // The uploader's session entry points: each passes the event on to the
  // optional uploader, which this program never installs (nothing happens).
  void sessionDidSendBodyData(std::int64_t sent, std::int64_t expected);
  void sessionTaskDidComplete(int status, const std::string& errorText);
  void sessionDidBecomeInvalid(const std::string& reason);
  void sessionDidFinishEvents();
  // The record a finished transfer hands to the uploader: type 4 with the
  // status for a transport error or a status other than 200, else none.
  static Error sessionCompletionError(int status, const std::string& errorText);

  // The parts, for tests and the tour.
  const std::vector<AssetSection>& sections() const;
  PhotoGrid* grid() const { return m_photoGrid; }
  QString mainText() const;
  QString detailText() const;  // empty while the label is hidden
  bool progressShown() const;
  double progressValue() const;  // 0 to 1
  bool activitySpinning() const { return m_spinning; }
  bool retryShown() const;
  bool enableShown() const;
  bool stopShown() const;
  bool retryScheduled() const { return m_retryScheduled; }
  QPushButton* enableUploadButton() const { return m_enable; }
  QPushButton* retryUploadButton() const { return m_retry; }
  QToolButton* cancelUploadButton() const { return m_stop; }
  // The header texts of the grid as shown (one "NO_PHOTOS" header when empty).
  QStringList headerTexts() const;
  // How many photos the grid shows (cells in its sections).
  std::size_t shownPhotoCount() const;

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidDisappear() override;

 private:
  struct Relay;
  void takeUploadStarted(const AssetPtr& photo);
  void onStateChanged(int state);
  // A refresh now, or when kRefreshIntervalMs has passed since the last.
  void refreshSoon();
  void onRefresh();
  void scheduleSections();
  QImage statusPicture() const;
  void setSpinning(bool spinning);
  std::shared_ptr<halvio::PhotoLibrary> m_library;
  std::shared_ptr<Relay> m_relay;
  std::vector<boost::signals2::scoped_connection> m_connections;
  std::function<bool()> m_accessDenied;
  PhotosUploader* m_uploader = nullptr;  // never installed here

  std::string m_curPhoto;  // the photo being uploaded
  QImage m_curImage;
  float m_photoUploadProgress = 0;
  bool m_retryScheduled = false;
  Error m_shownFailure;  // the error the Error state showed last, with its text
  QString m_shownCause;
  int m_retryDelayMs = kRetryDelayMs;
  std::size_t m_lastLeft = 0;  // photos to back up at the last refresh
  bool m_sectionsScheduled = false;
  bool m_sectionsDirty = false;  // the maps changed while m_sectionsScheduled
  bool m_spinning = false;
  bool m_onScreen = false;  // between viewWillAppear and viewDidDisappear
  QTimer* m_refreshTimer = nullptr;
  QElapsedTimer m_sinceRefresh;  // since the last refresh

  QLabel* m_mainImage = nullptr;
  kit::WrappingLabel* m_mainLabel = nullptr;
  kit::WrappingLabel* m_detailLabel = nullptr;
  QProgressBar* m_activity = nullptr;
  QProgressBar* m_progress = nullptr;
  QPushButton* m_enable = nullptr;
  QPushButton* m_retry = nullptr;
  QToolButton* m_stop = nullptr;
  PhotoGrid* m_photoGrid = nullptr;
};

}  // namespace halvio::app
