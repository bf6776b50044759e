// The tour's second half: the gallery, the movie player and the photo backup.
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <mutex>
#include <string>
#include <vector>

#include "app/kit/contrast_check.h"
#include "app/kit/file_types.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/screens/image_view_controller.h"
#include "app/screens/my_movie_player_view_controller.h"
#include "app/screens/photos_view_controller.h"
#include "app/screens/screen_factories.h"
#include "app/shell/app_delegate.h"
#include "app/shell/my_tab_bar_controller.h"
#include "app/tour/scripted_tour.h"
#include "app/tour/scripted_tour_steps.h"
#include "backup/backup_manager.h"
#include "model/device.h"
#include "model/file.h"
#include "model/model.h"
#include "model/share.h"
#include "platform/pictures_folder.h"
#include "smb/smb_error.h"

namespace halvio::app {
namespace detail {

// One folder listed over SMB in the background.
struct TourListing {
  std::mutex mutex;
  bool done = false;
  QString error;
  std::vector<boost::shared_ptr<File>> files;

  static std::shared_ptr<TourListing> start(const boost::shared_ptr<File>& folder) {
    auto listing = std::make_shared<TourListing>();
    folder->requestChildren(
        true,
        [listing](bool, FileSet& files, std::exception* error) {
          std::lock_guard<std::mutex> lock(listing->mutex);
          listing->files.assign(files.begin(), files.end());
          if (error) listing->error = QString::fromUtf8(error->what());
          listing->done = true;
        },
        [listing](const com_tobrant::SMBError& error) {
          std::lock_guard<std::mutex> lock(listing->mutex);
          listing->error = QString::fromUtf8(error.what());
          listing->done = true;
        });
    return listing;
  }
  // The listing once it is there (false: not yet; why says a failure).
  bool take(std::vector<boost::shared_ptr<File>>& out, QString& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!done) return false;
    if (!error.isEmpty()) why = error;
    out = files;
    return error.isEmpty();
  }
};

struct TourMedia {
  boost::shared_ptr<File> root;
  std::shared_ptr<TourListing> top, holiday, videos;
  QPointer<ImageViewController> gallery;
  QString galleryTitle;  // the title of the picture it opens on
  QPointer<MyMoviePlayerViewController> player;
  QPointer<MyMoviePlayerViewController> sound;
  bool soundOpened = false;
  bool soundPlayed = false;  // the sound was played to its end
  QPointer<PhotosViewController> photos;
  bool backupOn = false;
  QString addedPhoto;  // the photo written into the photo folder during the tour
};

}  // namespace detail

namespace {

constexpr const char* kPictureFolder = "Holiday 2024";
constexpr const char* kVideoFolder = "Videos";
constexpr const char* kVideo = "clip.mp4";
constexpr const char* kSound = "waves.wav";
constexpr const char* kBackupFolder = "Camera";

using detail::topOf;

// Whether the photos tab says the backup is done and its grid shows every
// photo the backup holds; expected: how many the photo folder holds (0: not
// known, the user's own folder). why: what it shows otherwise.
bool allPhotosShown(PhotosViewController& photos, std::size_t expected, QString& why) {
  const std::size_t held = BackupManager::of(*Model::instance())->uploadedAssets().size();
  why = photos.mainText() + " " + photos.detailText() +
        QStringLiteral(" (the grid shows %1 photos of the %2 backed up").arg(photos.shownPhotoCount()).arg(held) +
        (expected != 0 ? QStringLiteral(", %1 in the photo folder)").arg(expected) : QStringLiteral(")"));
  if (photos.detailText() != kit::localized("ALL_DONE") || held == 0 || photos.shownPhotoCount() != held ||
      (expected != 0 && held != expected))
    return false;
  // Each photo where its period's section lays it out: over no other, and
  // over no title.
  if (const QString overlap = photos.grid()->overlaps(); !overlap.isEmpty()) {
    why += ": " + overlap;
    return false;
  }
  return true;
}

// The photos (files) in the tour's photo folder.
std::size_t photosIn(const QString& folder) {
  return folder.isEmpty() ? 0 : static_cast<std::size_t>(QDir(folder).entryList(QDir::Files).size());
}

// Pixels of the gallery's title and of its Back button that must stand out
// from the bar's ground: a few letters give hundreds.
constexpr int kLegibleMarkings = 20;

// Whether the gallery's top bar, as the window shows it now, carries a title
// and a Back button one can read: judged from the pixels of a screenshot.
bool galleryBarLegible(ImageViewController* gallery, QWidget* window, QString& why) {
  const QImage shot = window->grab().toImage();
  const kit::AreaContrast title =
      kit::areaContrast(shot, kit::areaInShot(window, gallery->titleLabel(), shot));
  const kit::AreaContrast back = kit::areaContrast(shot, kit::areaInShot(window, gallery->backButton(), shot));
  if (title.markings >= kLegibleMarkings && back.markings >= kLegibleMarkings) return true;
  why = QStringLiteral("the gallery's bar cannot be read: %1 pixels of its title and %2 of its Back stand out "
                       "from its ground %3")
            .arg(title.markings)
            .arg(back.markings)
            .arg(title.ground.name());
  return false;
}

// The share of the device the tour opened (by name; empty: the first).
boost::shared_ptr<File> shareRoot(const QString& shareName, const QString& deviceName) {
  boost::shared_ptr<Model> model = Model::existing();
  if (!model || model->devices().empty()) return nullptr;
  boost::shared_ptr<Device> device;
  for (const boost::shared_ptr<Device>& candidate : model->devices())
    if (!device && (deviceName.isEmpty() || QString::fromStdString(candidate->name()) == deviceName)) device = candidate;
  if (!device) return nullptr;
  LockedShares shares = device->shares(false);
  if (!shares.second) return nullptr;
  for (const Share& share : *shares)
    if (shareName.isEmpty() || QString::fromStdString(share.root()->shareName()) == shareName) return share.root();
  return nullptr;
}

boost::shared_ptr<File> named(const std::vector<boost::shared_ptr<File>>& files, const char* name) {
  for (const boost::shared_ptr<File>& file : files)
    if (file->name() == name) return file;
  return nullptr;
}

}  // namespace

void ScriptedTour::addMediaSteps() {
  m_media = std::make_shared<detail::TourMedia>();
  auto media = m_media;
  const QString share = m_options.share;
  const QString device = m_options.device;
  // The share's folders, listed as the steps come to need them.
  auto folders = [media, share, device](QString& why) {
    if (!media->root) media->root = shareRoot(share, device);
    if (!media->root) {
      why = "the share is not known";
      return false;
    }
    if (!media->top) media->top = detail::TourListing::start(media->root);
    std::vector<boost::shared_ptr<File>> top;
    if (!media->top->take(top, why)) return false;
    if (!media->holiday) {
      boost::shared_ptr<File> pictures = named(top, kPictureFolder), videos = named(top, kVideoFolder);
      if (!pictures || !videos) {
        why = QStringLiteral("the share has no folder \"%1\" or \"%2\"").arg(kPictureFolder, kVideoFolder);
        return false;
      }
      media->holiday = detail::TourListing::start(pictures);
      media->videos = detail::TourListing::start(videos);
    }
    return true;
  };

  m_steps.push_back(
      {"picture",
       [this, media, folders](QString& why) {
         if (!media->gallery) {
           std::vector<boost::shared_ptr<File>> files, pictures;
           if (!folders(why) || !media->holiday->take(files, why)) return false;
           for (const boost::shared_ptr<File>& file : files)
             if (!file->isFolder() && kit::fileKindForName(QString::fromStdString(file->name())) == kit::FileKind::Image)
               pictures.push_back(file);
           if (pictures.empty()) {
             why = QStringLiteral("no pictures in \"%1\"").arg(kPictureFolder);
             return false;
           }
           media->gallery = qobject_cast<ImageViewController*>(makeImageViewer(pictures, 0));
           media->galleryTitle = QString::fromStdString(pictures.front()->name());
           topOf(m_tabs)->present(media->gallery);
         }
         why = QStringLiteral("the picture did not arrive");
         if (!media->gallery->isAppeared() || media->gallery->centerImgView()->image().isNull()) return false;
         // The bars come back with a click, as a user would bring them; then
         // the bar must show the picture's title and Back, legibly.
         if (media->gallery->barsHidden()) {
           media->gallery->userDidTapWebView({});
           return false;
         }
         if (media->gallery->navTitle() != media->galleryTitle) {
           why = QStringLiteral("the gallery's title reads \"%1\"").arg(media->gallery->navTitle());
           return false;
         }
         return galleryBarLegible(media->gallery, m_window, why);
       },
       [media] { media->gallery->dismiss(); },
       QStringLiteral("the gallery shows the first picture of \"%1\" under a legible bar with its title and Back")
           .arg(kPictureFolder)});

  // The player presented on the file name of a folder the tour lists; null
  // while the listing is not there (or why says what is missing).
  using Listing = std::shared_ptr<detail::TourListing> detail::TourMedia::*;
  auto presentPlayer = [this, media, folders](Listing listing, const char* folder, const char* name,
                                              QString& why) -> MyMoviePlayerViewController* {
    std::vector<boost::shared_ptr<File>> files;
    if (topOf(m_tabs) != m_tabs || !folders(why) || !((*media).*listing)->take(files, why)) return nullptr;
    boost::shared_ptr<File> file = named(files, name);
    if (!file) {
      why = QStringLiteral("no \"%1\" in \"%2\"").arg(name, folder);
      return nullptr;
    }
    auto* player = qobject_cast<MyMoviePlayerViewController*>(makeMoviePlayer({file}, 0));
    m_tabs->present(player);
    return player;
  };

  m_steps.push_back(
      {"video",
       [media, presentPlayer](QString& why) {
         if (!media->player) media->player = presentPlayer(&detail::TourMedia::videos, kVideoFolder, kVideo, why);
         if (!media->player) return false;
         why = media->player->errorText();
         if (!media->player->isAppeared() || !media->player->player() ||
             media->player->player()->position() < 1000)
           return false;
         if (!media->player->player()->hasAudio()) {
           why = QStringLiteral("the video has no sound");
           return false;
         }
         return true;
       },
       [media] { media->player->leaveFullscreen(); },
       QStringLiteral("the video with sound \"%1/%2\" played for a second through the streaming server")
           .arg(kVideoFolder, kVideo)});

  m_steps.push_back(
      {"audio",
       [media, presentPlayer](QString& why) {
         if (media->soundPlayed) return true;
         if (media->soundOpened && !media->sound) {
           why = QStringLiteral("the player closed before the sound was heard");
           return false;
         }
         if (!media->soundOpened) {
           media->sound = presentPlayer(&detail::TourMedia::holiday, kPictureFolder, kSound, why);
           if (!media->sound) return false;
           media->soundOpened = true;
           QObject::connect(media->sound, &MyMoviePlayerViewController::endOfMedia, media->sound,
                            [media] { media->soundPlayed = true; });
         }
         // Played to its end where there is an audio device; said on the
         // player where there is none.
         why = media->sound->errorText();
         return media->sound->isAppeared() && why == kit::localized("NO_AUDIO_DEVICE");
       },
       [media] {
         if (media->sound) media->sound->leaveFullscreen();
       },
       QStringLiteral("the sound \"%1/%2\" was played, or the player said that no audio device plays it")
           .arg(kPictureFolder, kSound)});

  m_steps.push_back(
      {"photo-backup",
       [this, media](QString& why) {
         if (topOf(m_tabs) != m_tabs) return false;
         if (!media->photos) {
           // The photos tab: the first after the devices.
           if (m_tabs->viewControllers().size() < 2) return false;
           m_tabs->setSelectedIndex(1);
           auto* navigation = qobject_cast<kit::NavigationController*>(m_tabs->viewControllers()[1]);
           media->photos = navigation ? qobject_cast<PhotosViewController*>(navigation->rootScreen()) : nullptr;
           if (!media->photos) {
             why = "the photos tab has no photos screen";
             return false;
           }
         }
         if (!media->backupOn && media->root) {
           AppDelegate::sharedInstance()->setBackupUrl(media->root->url() + "/" + kBackupFolder);
           media->backupOn = true;
         }
         why = media->photos->mainText() + " " + media->photos->detailText();
         return media->photos->progressShown() || media->photos->detailText() == kit::localized("ALL_DONE");
       },
       {}, QStringLiteral("the photos tab shows the backup into \"%1\" running").arg(kBackupFolder)});

  // A photo taken while the application runs: written into the photo folder
  // only when that folder is the tour's own library, never the user's.
  const QString pictures = m_options.photoLibrary;
  const bool ownPictures = !pictures.isEmpty();
  m_steps.push_back({"photo-backup-done",
                     [media, pictures](QString& why) {
                       return allPhotosShown(*media->photos, photosIn(pictures), why);
                     },
                     [media, pictures, ownPictures] {
                       if (!ownPictures) return;
                       media->addedPhoto = QStringLiteral("IMG_TOUR_%1.JPG").arg(QDateTime::currentSecsSinceEpoch());
                       QImage photo(320, 240, QImage::Format_RGB32);
                       photo.fill(QColor(30, 120, 200));
                       if (!photo.save(pictures + "/" + media->addedPhoto, "JPG")) media->addedPhoto.clear();
                     },
                     "the photo backup finished; every backed-up photo is shown by period"});
  if (!ownPictures) return;
  m_steps.push_back({"photo-added",
                     [media, pictures](QString& why) {
                       if (media->addedPhoto.isEmpty()) {
                         why = "the new photo could not be written";
                         return false;
                       }
                       const AssetsMap uploaded = BackupManager::of(*Model::instance())->uploadedAssets();
                       return allPhotosShown(*media->photos, photosIn(pictures), why) &&
                              uploaded.count(media->addedPhoto.toStdString()) == 1;
                     },
                     {}, "a photo added to the photo folder while the application runs was backed up"});
}

}  // namespace halvio::app
