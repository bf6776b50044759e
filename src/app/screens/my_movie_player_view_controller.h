#pragma once

// The movie player: plays the audio and video files of a folder one after
// the other, from their cached copies or from the local streaming server,
// full screen with a controls overlay (title, remaining time, previous and
// next track, play/pause, done; Space plays and pauses). Leaving full screen
// (done or a back key: Alt+Left, Backspace, Escape; next on the last file,
// previous on the first, the end of the last file) closes the screen. A
// network address that is not playable 20 seconds after it was asked for
// closes the player and says so; a player error is shown on the
// screen, never a silent black picture, with Try again (also Space) and the
// play button in its stopped state. A stream whose device cannot be reached
// names the device and the cause ("Home NAS is not reachable: connection
// refused") when the origin source knows them; a file that has no address
// says why (the streaming server cannot listen: its address and the system's
// reason), and Try again asks the address source again. While a network
// address is being opened the picture says "Connecting..." (naming the
// device when known), never a silent black screen. Sound is played only when the
// computer has an audio output device: without one a video plays silent and a
// file that is only sound says so on the screen.

#include <QList>
#include <functional>
#include <QMediaPlayer>
#include <QPointer>
#include <QImage>
#include <QUrl>
#include <QWidget>

#include "app/kit/screen.h"

class QAudioOutput;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QSlider;
class QTimer;
class QToolButton;
class QVideoSink;

namespace halvio::kit {
class WrappingLabel;
class ElidedLabel;
}

namespace halvio::app {

// The picture of the player: the latest frame, fitted (aspect kept) on black.
class VideoView : public QWidget {
  Q_OBJECT
 public:
  explicit VideoView(QWidget* parent = nullptr);
  void setFrame(const QImage& frame);
  const QImage& frame() const { return m_frame; }
  int framesShown() const { return m_frames; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_frame;
  int m_frames = 0;
};

class MyMoviePlayerViewController : public kit::Screen {
  Q_OBJECT
 public:
  // How long a network address may take to become playable.
  static constexpr int kNetworkTimeoutMs = 20000;

  // Where the file at an index comes from: its device's name and why the
  // device cannot be used now (empty when nothing is recorded).
  struct Origin {
    QString deviceName;
    QString problem;
    QString fileName;  // the title: the name the device gives the file
  };
  using OriginSource = std::function<Origin(int index)>;
  // Gives the file at index an address when it has none (an empty URL in the
  // list): the address, or an empty URL and why in problem.
  using AddressSource = std::function<QUrl(int index, QString& problem)>;

  MyMoviePlayerViewController(QList<QUrl> contentURLs, int activeIndex, QWidget* parent = nullptr);
  ~MyMoviePlayerViewController() override;

  const QList<QUrl>& contentURLs() const { return m_urls; }
  void setOriginSource(OriginSource source) { m_origin = std::move(source); }
  void setAddressSource(AddressSource source) { m_addressSource = std::move(source); }
  int activeIndex() const { return m_activeIndex; }

  // The track buttons.
  void nextTrackClicked();
  void prevTrackClicked();
  // Leaves full screen, which closes the screen.
  void leaveFullscreen();
  // Pauses a playing file, plays a paused or stopped one (the play/pause
  // button and Space); nothing for a file that only has sound when there is
  // no audio output device.
  void togglePlayPause();
  bool isFullscreen() const { return m_fullscreen; }
  // The player has left full screen: the screen goes.
  void moviePlayerWillMoveFromWindow();
  // The network address did not become playable in time.
  void movieTimedOut();
  // Plays the current file again from its start (after an error).
  void tryAgain();

  // For tests and the tour.
  QMediaPlayer* player() const { return m_player; }
  QString controlsTitle() const;
  // The player's error as shown on screen; empty when none.
  QString errorText() const;
  // The connecting indicator's text while it is shown; empty when not.
  QString connectingText() const;
  QString remainingTimeText() const;
  QToolButton* playPauseButton() const { return m_playPause; }
  QToolButton* tryAgainButton() const { return m_tryAgain; }
  VideoView* videoView() const { return m_video; }
  // Tests shorten the time-out.
  void setNetworkTimeoutForTesting(int ms) { m_timeoutMs = ms; }

 signals:
  // The file at index has been played to its end.
  void endOfMedia(int index);

 protected:
  void viewDidLoad() override;
  void viewDidDisappear() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void play(int index);
  // A network address is first asked for its first byte, off the GUI thread's
  // way: the player opens it only once the server has answered, so that a
  // server that never answers cannot hold the screen (the time-out runs).
  void probe(const QUrl& url);
  void startPlayer(const QUrl& url);
  void cancelProbe();
  void onStatus(QMediaPlayer::MediaStatus status);
  void onError(QMediaPlayer::Error error, const QString& text);
  // A network address that did not answer as a playable file: the device
  // and the cause where known, else the detail.
  void onStreamError(const QString& detail);
  void showError(const QString& text);
  // The indicator over the picture while a network address is opened.
  void showConnecting();
  void hideConnecting();
  // The file has sound and no picture, and there is nothing to play it on.
  bool cannotBeHeard() const;
  void tellNoAudioDevice();
  void updateRemaining();

  QList<QUrl> m_urls;
  int m_activeIndex;
  bool m_fullscreen = true;
  bool m_timedOut = false;
  bool m_leaving = false;
  bool m_started = false;  // the current file was handed to the player
  bool m_loaded = false;   // and opened
  int m_timeoutMs = kNetworkTimeoutMs;
  QMediaPlayer* m_player = nullptr;
  QAudioOutput* m_audio = nullptr;  // null: no audio output device
  VideoView* m_video = nullptr;
  QVideoSink* m_sink = nullptr;
  QTimer* m_timeout = nullptr;
  QNetworkAccessManager* m_network = nullptr;
  QPointer<QNetworkReply> m_probe;
  kit::ElidedLabel* m_title = nullptr;
  QLabel* m_remaining = nullptr;
  kit::WrappingLabel* m_error = nullptr;
  QWidget* m_connecting = nullptr;
  kit::WrappingLabel* m_connectingText = nullptr;
  QSlider* m_position = nullptr;
  QToolButton* m_playPause = nullptr;
  QToolButton* m_tryAgain = nullptr;
  OriginSource m_origin;
  AddressSource m_addressSource;
};

}  // namespace halvio::app
