#include "app/screens/my_movie_player_view_controller.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>

#include "app/kit/alerts.h"
#include "app/kit/back_keys.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "app/kit/strings.h"
#include "app/screens/device_problem.h"
#include "platform/log.h"

namespace halvio::app {
namespace {

QString clock(qint64 ms) {
  const qint64 seconds = std::max<qint64>(0, ms / 1000);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

bool isNetworkAddress(const QUrl& url) { return !url.isLocalFile() && !url.isEmpty(); }

}  // namespace

VideoView::VideoView(QWidget* parent) : QWidget(parent) {}

void VideoView::setFrame(const QImage& frame) {
  m_frame = frame;
  ++m_frames;
  update();
}

void VideoView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (m_frame.isNull()) return;
  const QSize fitted = m_frame.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, m_frame);
}

MyMoviePlayerViewController::MyMoviePlayerViewController(QList<QUrl> contentURLs, int activeIndex, QWidget* parent)
    : kit::Screen(parent), m_urls(std::move(contentURLs)), m_activeIndex(activeIndex) {}

MyMoviePlayerViewController::~MyMoviePlayerViewController() {
  if (m_player) m_player->stop();
}

void MyMoviePlayerViewController::viewDidLoad() {
  auto palette = this->palette();
  palette.setColor(QPalette::Window, Qt::darkGray);
  setPalette(palette);
  setAutoFillBackground(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The controls overlay: title and done on top, the picture, then the
  // position with the remaining time and the track buttons.
  auto* top = new QHBoxLayout;
  auto* done = new QToolButton(this);
  done->setObjectName("doneButton");
  done->setText(kit::localized("DONE"));
  connect(done, &QToolButton::clicked, this, &MyMoviePlayerViewController::leaveFullscreen);
  m_title = new kit::ElidedLabel(this);
  m_title->setObjectName("playerTitle");
  m_title->setAlignment(Qt::AlignCenter);
  top->addWidget(done);
  top->addWidget(m_title, 1);
  layout->addLayout(top);

  m_video = new VideoView(this);
  m_video->setMinimumSize(160, 120);
  layout->addWidget(m_video, 1);
  // Over the picture while a network address is opened: a frozen device can
  // take the whole time-out to answer.
  auto* over = new QVBoxLayout(m_video);
  m_connecting = new QWidget(m_video);
  m_connecting->setObjectName("playerConnecting");
  auto* connecting = new QVBoxLayout(m_connecting);
  m_connectingText = new kit::WrappingLabel(m_connecting);
  m_connectingText->setAlignment(Qt::AlignCenter);
  m_connectingText->setTextFormat(Qt::PlainText);
  m_connectingText->setStyleSheet(QStringLiteral("color: white"));
  auto* busy = new QProgressBar(m_connecting);
  busy->setRange(0, 0);  // busy, with no end known
  busy->setTextVisible(false);
  busy->setMaximumWidth(200);
  connecting->addWidget(m_connectingText, 0, Qt::AlignHCenter);
  connecting->addWidget(busy, 0, Qt::AlignHCenter);
  over->addStretch();
  over->addWidget(m_connecting, 0, Qt::AlignCenter);
  over->addStretch();
  m_connecting->hide();

  m_error = new kit::WrappingLabel(this);
  m_error->setObjectName("playerError");
  m_error->setWordWrap(true);
  m_error->setAlignment(Qt::AlignCenter);
  m_error->setTextFormat(Qt::PlainText);
  m_error->setStyleSheet(QStringLiteral("color: white; background: #a00000; padding: 6px"));
  m_error->hide();
  layout->addWidget(m_error);
  m_tryAgain = new QToolButton(this);
  m_tryAgain->setObjectName("tryAgainButton");
  m_tryAgain->setText(kit::localized("TRY_AGAIN"));
  m_tryAgain->hide();
  connect(m_tryAgain, &QToolButton::clicked, this, &MyMoviePlayerViewController::tryAgain);
  auto* retryRow = new QHBoxLayout;
  retryRow->addStretch();
  retryRow->addWidget(m_tryAgain);
  retryRow->addStretch();
  layout->addLayout(retryRow);

  auto* timeline = new QHBoxLayout;
  m_position = new QSlider(Qt::Horizontal, this);
  m_remaining = new QLabel(QStringLiteral("-0:00"), this);
  timeline->addWidget(m_position, 1);
  timeline->addWidget(m_remaining);
  layout->addLayout(timeline);

  auto* buttons = new QHBoxLayout;
  auto* previous = new QToolButton(this);
  previous->setObjectName("previousTrack");
  previous->setText(QStringLiteral("|<"));
  m_playPause = new QToolButton(this);
  m_playPause->setObjectName("playPause");
  m_playPause->setText(QStringLiteral(">"));  // playing shows "||"
  auto* next = new QToolButton(this);
  next->setObjectName("nextTrack");
  next->setText(QStringLiteral(">|"));
  buttons->addStretch();
  buttons->addWidget(previous);
  buttons->addWidget(m_playPause);
  buttons->addWidget(next);
  buttons->addStretch();
  layout->addLayout(buttons);

  m_player = new QMediaPlayer(this);
  // Sound goes out only through a device Qt reports: without one (no sound
  // server, a headless or remote session) Qt's FFmpeg backend crashes in its
  // render thread as soon as a file with sound plays. A video then plays
  // without sound, and a file that is only sound says why it is not heard.
  const QAudioDevice output = QMediaDevices::defaultAudioOutput();
  if (!output.isNull()) {
    m_audio = new QAudioOutput(output, this);
    m_player->setAudioOutput(m_audio);
  } else {
    HALVIO_LOG("player: no audio output device; videos play without sound");
  }
  // Frames come to a sink of ours and are drawn by the view, so that the
  // picture shows wherever the widgets draw (offscreen too).
  m_sink = new QVideoSink(this);
  m_player->setVideoSink(m_sink);
  connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (frame.isValid()) m_video->setFrame(frame.toImage());
  });
  m_timeout = new QTimer(this);
  m_timeout->setSingleShot(true);
  connect(m_timeout, &QTimer::timeout, this, &MyMoviePlayerViewController::movieTimedOut);
  connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &MyMoviePlayerViewController::onStatus);
  connect(m_player, &QMediaPlayer::errorOccurred, this, &MyMoviePlayerViewController::onError);
  connect(m_player, &QMediaPlayer::positionChanged, this, &MyMoviePlayerViewController::updateRemaining);
  connect(m_player, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
    m_position->setRange(0, static_cast<int>(duration / 100));
    updateRemaining();
  });
  connect(m_position, &QSlider::sliderMoved, this, [this](int tenths) { m_player->setPosition(qint64(tenths) * 100); });
  connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    m_playPause->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("||") : QStringLiteral(">"));
  });
  connect(m_playPause, &QToolButton::clicked, this, &MyMoviePlayerViewController::togglePlayPause);
  connect(previous, &QToolButton::clicked, this, &MyMoviePlayerViewController::prevTrackClicked);
  connect(next, &QToolButton::clicked, this, &MyMoviePlayerViewController::nextTrackClicked);
  // The keys that leave every screen leave the player as Done does.
  kit::addBackKeys(this, [this](bool) { leaveFullscreen(); });

  if (m_activeIndex >= 0 && m_activeIndex < m_urls.size())
    play(m_activeIndex);
  else
    onError(QMediaPlayer::ResourceError, QStringLiteral("nothing to play"));
}

void MyMoviePlayerViewController::viewDidDisappear() {
  // The player lets go of the address (a stream's connection closes).
  if (m_player) {
    hideConnecting();
    m_timeout->stop();
    cancelProbe();
    m_player->stop();
    m_player->setSource(QUrl());
  }
}

void MyMoviePlayerViewController::play(int index) {
  m_started = false;
  m_loaded = false;
  m_activeIndex = index;
  m_error->hide();
  m_error->clear();
  m_tryAgain->hide();
  m_playPause->setEnabled(true);
  m_timeout->stop();
  cancelProbe();
  hideConnecting();
  m_player->stop();
  QString problem;
  if (m_urls[index].isEmpty() && m_addressSource) m_urls[index] = m_addressSource(index, problem);
  const QUrl url = m_urls[index];
  // The device's name of the file: a cached copy's own name may be a bounded
  // one (a name longer than the local file system takes).
  const QString named = m_origin ? m_origin(index).fileName : QString();
  m_title->setFullText(kit::shownName(named.isEmpty() ? url.fileName() : named));
  if (url.isEmpty()) {
    m_player->setSource(QUrl());
    if (!problem.isEmpty()) {
      HALVIO_LOG("player: no address: " << halvio::quotedForLog(problem.toStdString()));
      showError(kit::shownName(problem));
    } else {
      onError(QMediaPlayer::ResourceError, QStringLiteral("the file cannot be reached"));
    }
    return;
  }
  if (!isNetworkAddress(url)) {
    // A cached file never times out.
    startPlayer(url);
    return;
  }
  m_timeout->start(m_timeoutMs);
  showConnecting();
  probe(url);
}

void MyMoviePlayerViewController::showConnecting() {
  const Origin origin = m_origin ? m_origin(m_activeIndex) : Origin();
  QString text = kit::localized("CONNECTING_");
  if (!origin.deviceName.isEmpty()) text += "\n" + kit::shownName(origin.deviceName);
  m_connectingText->setText(text);
  m_connecting->show();
}

void MyMoviePlayerViewController::hideConnecting() {
  if (m_connecting) m_connecting->hide();
}

void MyMoviePlayerViewController::probe(const QUrl& url) {
  if (!m_network) m_network = new QNetworkAccessManager(this);
  QNetworkRequest request(url);
  request.setRawHeader("Range", "bytes=0-0");
  QNetworkReply* reply = m_network->get(request);
  m_probe = reply;
  const int index = m_activeIndex;
  auto answered = [this, reply, url, index] {
    if (m_probe != reply) return;  // a later track took over
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A head that refuses is heard in full: aborting it now would make Qt
    // report its error a second time. The time-out still bounds the wait.
    if (status != 200 && status != 206 && !reply->isFinished()) return;
    m_probe = nullptr;
    const QNetworkReply::NetworkError error = reply->error();
    const QString text = reply->errorString();
    // The streaming server says why it could not read the file (the device
    // refused, the file is gone); that is the cause, whatever the device's
    // own state has recorded by now.
    const QString cause = QString::fromUtf8(reply->rawHeader("X-Failure")).trimmed();
    // Heard once: a reply that has finished is not aborted (Qt would report
    // its error a second time).
    reply->disconnect(this);
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
    if (index != m_activeIndex || !m_fullscreen) return;
    if (status == 200 || status == 206)
      startPlayer(url);
    else if (!cause.isEmpty())
      onStreamError(cause);
    else if (status != 0)
      onStreamError(QStringLiteral("the server answered %1").arg(status));
    else
      onStreamError(error != QNetworkReply::NoError ? text : QStringLiteral("the server did not answer"));
  };
  // The head of the answer is enough; an error or the end come as finished.
  connect(reply, &QNetworkReply::metaDataChanged, this, answered);
  connect(reply, &QNetworkReply::finished, this, answered);
}

void MyMoviePlayerViewController::cancelProbe() {
  if (QNetworkReply* reply = m_probe) {
    m_probe = nullptr;
    reply->disconnect(this);
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
  }
}

void MyMoviePlayerViewController::startPlayer(const QUrl& url) {
  m_started = true;
  m_player->setSource(url);
  m_player->play();
}

void MyMoviePlayerViewController::nextTrackClicked() {
  if (m_activeIndex < m_urls.size() - 1)
    play(m_activeIndex + 1);
  else
    leaveFullscreen();
}

void MyMoviePlayerViewController::prevTrackClicked() {
  if (m_activeIndex < 1)
    leaveFullscreen();
  else
    play(m_activeIndex - 1);
}

void MyMoviePlayerViewController::onStatus(QMediaPlayer::MediaStatus status) {
  // Only the file this screen handed to the player counts (stopping the one
  // before reports on that one).
  if (!m_started || m_player->source() != m_urls.value(m_activeIndex)) return;
  switch (status) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
      m_timeout->stop();
      hideConnecting();
      m_loaded = true;
      if (cannotBeHeard()) tellNoAudioDevice();
      break;
    case QMediaPlayer::EndOfMedia:
      if (cannotBeHeard()) tellNoAudioDevice();
      // A file that never opened has not been played: its error stays shown.
      if (!m_loaded || !errorText().isEmpty()) break;
      emit endOfMedia(m_activeIndex);
      // One after the other: the next file, or the screen closes after the last.
      if (m_fullscreen) nextTrackClicked();
      break;
    case QMediaPlayer::InvalidMedia:
      if (m_error->isHidden()) onError(QMediaPlayer::FormatError, m_player->errorString());
      break;
    default:
      break;
  }
}

void MyMoviePlayerViewController::onError(QMediaPlayer::Error, const QString& text) {
  HALVIO_LOG("player: " << halvio::quotedForLog(m_title->fullText().toStdString()) << ": "
                        << halvio::quotedForLog(text.toStdString()));
  const QString detail = text.isEmpty() ? QStringLiteral("the file cannot be played") : kit::shownName(text);
  showError(kit::localized("SOME_ERROR_TRY_AGAIN") + "\n" + detail);
}

void MyMoviePlayerViewController::onStreamError(const QString& detail) {
  HALVIO_LOG("player: " << halvio::quotedForLog(m_title->fullText().toStdString()) << ": "
                        << halvio::quotedForLog(detail.toStdString()));
  const Origin origin = m_origin ? m_origin(m_activeIndex) : Origin();
  if (!origin.problem.isEmpty())
    showError(origin.problem);
  else if (!origin.deviceName.isEmpty())
    showError(namingDevice(origin.deviceName, detail));
  else
    showError(kit::localized("SOME_ERROR_TRY_AGAIN") + "\n" + kit::shownName(detail));
}

void MyMoviePlayerViewController::showError(const QString& text) {
  m_timeout->stop();
  cancelProbe();
  hideConnecting();
  // Nothing plays: the button offers to play, and Try again is there.
  if (m_player) m_player->stop();
  m_playPause->setText(QStringLiteral(">"));
  m_error->setText(text);
  m_error->show();
  m_tryAgain->show();
  if (isVisible()) m_tryAgain->setFocus(Qt::OtherFocusReason);
}

void MyMoviePlayerViewController::tryAgain() {
  if (m_activeIndex >= 0 && m_activeIndex < m_urls.size() && m_fullscreen) play(m_activeIndex);
}

bool MyMoviePlayerViewController::cannotBeHeard() const {
  return !m_audio && m_player->hasAudio() && !m_player->hasVideo();
}

void MyMoviePlayerViewController::tellNoAudioDevice() {
  if (!m_error->isHidden()) return;
  HALVIO_LOG("player: " << halvio::quotedForLog(m_title->fullText().toStdString())
                        << ": only sound, and no audio output device");
  m_error->setText(kit::localized("NO_AUDIO_DEVICE"));
  m_error->show();
  m_player->stop();
  m_playPause->setEnabled(false);  // on play, and nothing plays it
}

void MyMoviePlayerViewController::togglePlayPause() {
  // Nothing can play a file that is only sound here: the button stays on
  // play and the message stays.
  if (!m_player || cannotBeHeard()) return;
  // After an error, play means trying again.
  if (!m_tryAgain->isHidden()) {
    tryAgain();
    return;
  }
  if (m_player->playbackState() == QMediaPlayer::PlayingState)
    m_player->pause();
  else
    m_player->play();
}

void MyMoviePlayerViewController::keyPressEvent(QKeyEvent* event) {
  // Space pauses and plays again wherever the focus is in the player, but on
  // a button, which Space presses.
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    togglePlayPause();
    return;
  }
  kit::Screen::keyPressEvent(event);
}

void MyMoviePlayerViewController::updateRemaining() {
  if (!m_player) return;
  const qint64 position = m_player->position();
  m_remaining->setText("-" + clock(m_player->duration() - position));
  if (!m_position->isSliderDown()) m_position->setValue(static_cast<int>(position / 100));
}

void MyMoviePlayerViewController::movieTimedOut() {
  HALVIO_LOG("player: " << halvio::quotedForLog(m_title->fullText().toStdString()) << " not playable within "
                        << m_timeoutMs << " ms");
  m_timedOut = true;
  leaveFullscreen();
}

void MyMoviePlayerViewController::leaveFullscreen() {
  if (!m_fullscreen) return;
  m_fullscreen = false;
  cancelProbe();
  hideConnecting();
  if (m_player) m_player->stop();
  moviePlayerWillMoveFromWindow();
}

void MyMoviePlayerViewController::moviePlayerWillMoveFromWindow() {
  if (m_leaving) return;
  m_leaving = true;
  // After a time-out the user is told once the screen has gone.
  QPointer<QWidget> over = presentingScreen() ? static_cast<QWidget*>(presentingScreen()) : window();
  const bool timedOut = m_timedOut;
  auto tell = [over, timedOut] {
    if (!timedOut || !over) return;
    kit::showAlert(over, QString(), kit::localized("SOME_ERROR_TRY_AGAIN"), {{kit::localized("OK"), 0}}, 0, {});
  };
  if (presentingScreen()) {
    dismiss(tell);
  } else if (kit::NavigationController* navigation = navigationController();
             navigation && navigation->topScreen() == this && navigation->depth() > 1) {
    navigation->pop();
    tell();
  } else {
    tell();
  }
}

QString MyMoviePlayerViewController::controlsTitle() const { return m_title ? m_title->fullText() : QString(); }

QString MyMoviePlayerViewController::errorText() const {
  return m_error && !m_error->isHidden() ? m_error->wholeText() : QString();
}

QString MyMoviePlayerViewController::connectingText() const {
  return m_connecting && !m_connecting->isHidden() ? m_connectingText->wholeText() : QString();
}

QString MyMoviePlayerViewController::remainingTimeText() const { return m_remaining ? m_remaining->text() : QString(); }

}  // namespace halvio::app
