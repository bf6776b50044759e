#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace halvio::app {

class MyTabBarController;
class DevicesViewController;
namespace detail {
struct TourStep;
struct TourMedia;
}  // namespace detail

// A walk through the application as a user would take it, for runs without
// a display: sign in on the sign-in screen, see the devices, open the first
// device's shares, open a share and a folder in it; then open the pictures
// of the share's folder "Holiday 2024" in the gallery, play the video with
// sound "Videos/clip.mp4" for a second and the sound "Holiday 2024/waves.wav"
// (to its end, or to the player's word that the computer has no audio output
// device, as offscreen), and back up the photo library into the
// share's folder "Camera" on the photos tab; when the photo folder is the
// tour's own library, add a photo to it and see that one backed up too.
// The gallery's step judges its top bar from the screenshot's pixels: its
// title and Back must stand out. Each step waits (up to its limit) until the screen shows what it should,
// saves a screenshot of the window as NN-name.png into the folder, and prints one line. The tour ends at the
// first step that fails; finished() carries the exit status (0: every step worked).
class ScriptedTour : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::string user;
    std::string password;
    std::string folderDir;  // where the screenshots go
    QString share;          // the share to open (empty: the first)
    QString folder;         // a folder inside it (empty: none)
    QString device;         // the device to open, by name (empty: the first row)
    QString photoLibrary;   // the tour's own photo folder (makeTourPhotoLibrary)
    int stepLimitMs = 60000;
  };

  ScriptedTour(Options options, QWidget* window, MyTabBarController* tabs, std::ostream& out);
  ~ScriptedTour() override;
  void start();

 signals:
  void finished(int status);

 private:
  void poll();
  bool screenshot(const QString& name);
  void addMediaSteps();
  // The row of the device to open (Options::device, else the first); -1
  // while the list has none.
  int deviceRow(DevicesViewController* screen) const;

  Options m_options;
  QWidget* m_window;
  MyTabBarController* m_tabs;
  std::ostream& m_out;
  std::vector<detail::TourStep> m_steps;
  std::size_t m_step = 0;
  bool m_acted = false;
  qint64 m_stepStart = 0;
  QTimer m_timer;
  int m_shot = 0;
  std::shared_ptr<detail::TourMedia> m_media;
};

}  // namespace halvio::app
