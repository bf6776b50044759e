/*
 * Shows pictures full screen on three fixed page widgets: after a page turn the contents shift to
 * the new index and the offset returns to the middle page. setCurrentIndex() asks the data source
 * for the items, setImageIndex() fills a page from the pictures kept decoded or leaves it
 * spinning, and decodeWanted() hands the missing paths to the decoder thread. Results come back
 * over the main queue to pictureDecoded(), which matches them to pages by path, so a late one does
 * not land on the wrong page. Mouse, wheel and pinch events arrive through eventFilter().
 */
#include "app/screens/image_view_controller.h"

#include <QGestureEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/kit/back_keys.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "app/screens/picture_decoder.h"

namespace halvio::app {

// ---- ImageViewWithLoading ----

ImageViewWithLoading::ImageViewWithLoading(QWidget* parent) : QWidget(parent), m_spinTimer(new QTimer(this)) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);
  m_spinTimer->setInterval(80);
  connect(m_spinTimer, &QTimer::timeout, this, [this] {
    m_spin = (m_spin + 1) % 12;
    update();
  });
}

void ImageViewWithLoading::setImage(const QImage& image) {
  m_image = image;
  // Only the pan is reset; the zoom stays until scrollViewDidEndDecelerating() puts it back to 1
  // after a page turn.
  m_pan = QPointF();
  update();
}

void ImageViewWithLoading::setLoading(bool loading) {
  m_loading = loading;
  if (loading)
    m_spinTimer->start();
  else
    m_spinTimer->stop();
  update();
}

void ImageViewWithLoading::setFailure(const QString& text) {
  m_failure = text;
  update();
}

void ImageViewWithLoading::setZoomScale(double scale) {
  m_zoom = std::clamp(scale, kMinimumZoom, kMaximumZoom);
  // The pan is clamped after the zoom has changed, because a smaller picture allows less of it; at
  // zoom 1 the fitted picture overhangs no side, so the pan falls back to 0.
  clampPan();
  update();
}

void ImageViewWithLoading::pan(QPointF delta) {
  m_pan += delta;
  clampPan();
  update();
}

void ImageViewWithLoading::clampPan() {
  // The zoomed picture never leaves a gap on a side it overhangs; a picture
  // smaller than the page stays centred on that axis.
  const QRectF fitted = pictureRect().translated(-m_pan);
  // Half the overhang is how far the centre may move. On an 800 x 600 page a 1600 x 900 picture
  // fits as 800 x 450; at zoom 2 it measures 1600 x 900, so the pan may reach 400 to either side
  // and 150 up or down.
  const double spareX = std::max(0.0, (fitted.width() - width()) / 2);
  const double spareY = std::max(0.0, (fitted.height() - height()) / 2);
  m_pan.setX(std::clamp(m_pan.x(), -spareX, spareX));
  m_pan.setY(std::clamp(m_pan.y(), -spareY, spareY));
}

QRectF ImageViewWithLoading::pictureRect() const {
  if (m_image.isNull() || width() <= 0 || height() <= 0) return QRectF();
  const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio) * m_zoom;
  const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + m_pan;
  return QRectF(centre.x() - fitted.width() / 2, centre.y() - fitted.height() / 2, fitted.width(), fitted.height());
}

void ImageViewWithLoading::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!m_image.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), m_image);
  }
  if (!m_failure.isEmpty()) {
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap, m_failure);
  }
  if (m_loading) {
    // The large white indicator: twelve spokes, one of them bright.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
      QColor colour(Qt::white);
      // The opacity rises from 0.2 at spoke m_spin to about 0.93 at the spoke just before it: with
      // m_spin 0 spoke 11 is the brightest, with m_spin 1 it is spoke 0, so the bright one runs
      // clockwise.
      colour.setAlphaF(((i + 12 - m_spin) % 12) / 12.0 * 0.8 + 0.2);
      painter.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(0, -10), QPointF(0, -20));
      painter.rotate(30);
    }
  }
}

// ---- ImageViewController ----

namespace {

// The pictures kept decoded: the three pages and two more to go back to.
constexpr std::size_t kDecodedKept = 5;

// The bars lie over the black pages: a dark, slightly translucent ground with
// white text and buttons of their own, so that they never take the pages'
// black for their text.
void applyBarPalette(QWidget* bar) {
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, QColor(40, 40, 40, 230));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
    palette.setColor(role, Qt::white);
  palette.setColor(QPalette::Button, QColor(70, 70, 70));
  bar->setPalette(palette);
  bar->setAutoFillBackground(true);
}

}  // namespace

ImageViewController::ImageViewController(QWidget* parent) : kit::Screen(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // On the decoding thread: the guard was made here and is only copied there.
  QPointer<ImageViewController> guard(this);
  m_decoder = std::make_shared<PictureDecoder>(&ImageViewController::decodePicture,
                                               [guard](const QString& path, const QImage& picture) {
                                                 // Called on the decoder's thread, so the picture is
                                                 // posted to the main queue, where pictureDecoded()
                                                 // may touch the widgets and the list of decoded
                                                 // pictures.
                                                 kit::postToMain(guard, std::function<void()>([guard, path, picture] {
                                                                   guard->pictureDecoded(path, picture);
                                                                 }));
                                               });
}

// The window's observation ends when the gallery goes off the screen (a
// gallery deleted with its window has nothing to end). Pictures waiting to
// be decoded are dropped; one being decoded ends on its own.
ImageViewController::~ImageViewController() { m_decoder->want({}, QSize()); }

int ImageViewController::totalImages() {
  return m_dataSource ? m_dataSource->numberOfImagesInController(this) : 0;
}

void ImageViewController::viewDidLoad() {
  auto palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);
  setAutoFillBackground(true);

  m_host = new QWidget(this);
  m_host->setObjectName("imageHost");
  for (int p = 0; p < 3; ++p) {
    m_pages[p] = new ImageViewWithLoading(m_host);
    m_pages[p]->installEventFilter(this);
    m_pages[p]->grabGesture(Qt::PinchGesture);
  }
  m_host->installEventFilter(this);

  // The bars lie over the host.
  m_topBar = new QWidget(this);
  m_topBar->setObjectName("topBar");
  applyBarPalette(m_topBar);
  auto* top = new QHBoxLayout(m_topBar);
  m_back = new QToolButton(m_topBar);
  m_back->setText(QString::fromUtf8("\u2039 Back"));
  m_back->setAutoRaise(true);
  connect(m_back, &QToolButton::clicked, this, &ImageViewController::backButtonPressed);
  m_title = new QLabel(m_topBar);
  m_title->setAlignment(Qt::AlignCenter);
  m_title->setTextFormat(Qt::PlainText);
  // The title takes the room left, never more: it is elided to fit.
  m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_title->setMinimumWidth(0);
  top->addWidget(m_back);
  top->addWidget(m_title, 1);
  top->addSpacing(m_back->sizeHint().width());
  m_bottomToolbar = new QWidget(this);
  m_bottomToolbar->setObjectName("bottomToolbar");
  applyBarPalette(m_bottomToolbar);
  m_bottomToolbar->setFixedHeight(36);
  // An empty bar would only cover the picture.
  m_bottomToolbar->setVisible(bottomBarHoldsSomething());
  // Fixed only now that the button and the title are in the layout and count in the size hint, and
  // before updateSizes() below, which places the bar by its height.
  m_topBar->setFixedHeight(m_topBar->sizeHint().height());

  kit::addBackKeys(this, [this](bool) { backButtonPressed(); });

  m_hideBarsTimer = new QTimer(this);
  m_hideBarsTimer->setSingleShot(true);
  connect(m_hideBarsTimer, &QTimer::timeout, this, &ImageViewController::hideBars);

  updateSizes();
  m_barsHidden = false;
  scheduleHide();
}

void ImageViewController::viewDidAppear() {
  setFocus();
  // Single clicks on the gallery come from the window.
  m_window = qobject_cast<TapDetectingWindow*>(window());
  if (m_window) {
    m_window->setViewToObserve(m_host);
    m_window->setControllerThatObserves(this);
  }
}

void ImageViewController::viewWillDisappear() {
  if (m_delegate) m_delegate->willDisappearImageViewController(this);
}

void ImageViewController::viewDidDisappear() {
  if (m_window) m_window->clearController(this);
  m_window = nullptr;
}

void ImageViewController::resizeEvent(QResizeEvent* event) {
  kit::Screen::resizeEvent(event);
  if (isViewLoaded()) updateSizes();
}

void ImageViewController::updateSizes() {
  const int w = width(), h = height();
  m_host->setGeometry(0, 0, w, h);
  for (ImageViewWithLoading* page : m_pages) page->resize(w, h);
  // Offsets count in page widths, so one reached under the old width no longer fits; a resize
  // therefore rests on the middle page again, even during a drag.
  setContentOffset(w);
  m_topBar->setGeometry(0, m_barsHidden ? -m_topBar->height() : 0, w, m_topBar->height());
  fitTitle();
  const int barHeight = m_bottomToolbar->height();
  m_bottomToolbar->setGeometry(0, m_barsHidden ? h : h - barHeight, w, barHeight);
}

void ImageViewController::setContentOffset(int x) {
  m_offset = x;
  // With a width of 800 and x = 800 the pages lie at -800, 0 and 800, so the middle one shows; x =
  // 0 shows the previous page and x = 1600 the next.
  for (int p = 0; p < 3; ++p) m_pages[p]->move(p * width() - x, 0);
}

QSize ImageViewController::decodeBound() const {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  QSize bound = screen ? screen->size() * screen->devicePixelRatio() : QSize(1920, 1080);
  // Either orientation of the screen.
  const int longSide = std::max(bound.width(), bound.height());
  return QSize(longSide, longSide);
}

QImage ImageViewController::decodePicture(const QString& path, QSize bound) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // The size is known before the picture is decoded and does not yet include the automatic
  // rotation, which a square bound makes harmless. A 6000 x 4000 photo bounded by 3840 x 3840 is
  // read at 3840 x 2560; a smaller one keeps its size, and one that does not tell its size is read
  // in full.
  const QSize size = reader.size();
  if (size.isValid() && bound.isValid() && (size.width() > bound.width() || size.height() > bound.height()))
    reader.setScaledSize(size.scaled(bound, Qt::KeepAspectRatio));
  return reader.read();
}

int ImageViewController::pageOf(const ImageViewWithLoading* view) const {
  for (int p = 0; p < 3; ++p)
    if (m_pages[p] == view) return p;
  return -1;
}

// Fills one page for index and returns its item, or null when index lies outside the list, as it
// does for a neighbour of the first or last picture. It records the page's path, on which
// decodeWanted() and pictureDecoded() rely, but starts no decode itself, so callers finish with
// decodeWanted().
ImageItemPtr ImageViewController::setImageIndex(int index, ImageViewWithLoading* view) {
  const int page = pageOf(view);
  view->setFailure(QString());
  if (index < 0 || index >= totalImages()) {
    if (page >= 0) m_pagePath[page].clear();
    view->setLoading(false);
    view->setImage(QImage());
    return nullptr;
  }
  ImageItemPtr item = m_dataSource->imageItemAtIndex(this, index);
  const QString path = item ? item->imageURL() : QString();
  if (page >= 0) m_pagePath[page] = path;
  if (path.isEmpty()) {
    // Still on its way: the indicator spins until the gallery is refreshed;
    // one that cannot come says why instead.
    const QString failure = item ? item->failure() : QString();
    view->setImage(QImage());
    view->setLoading(failure.isEmpty());
    view->setFailure(failure);
    return item;
  }
  if (m_decodedBound != decodeBound()) m_decoded.clear();  // a new screen: decoded again
  auto known = std::find_if(m_decoded.begin(), m_decoded.end(), [&](const auto& d) { return d.first == path; });
  if (known != m_decoded.end()) {
    view->setLoading(false);
    // Copies of one QImage share a cache key, so a refresh that brings the same picture skips
    // setImage() and leaves the user's pan alone.
    if (view->image().cacheKey() != known->second.cacheKey()) view->setImage(known->second);
  } else {
    // Decoded on the decoder's thread (decodeWanted); shown when it is there.
    view->setImage(QImage());
    view->setLoading(true);
  }
  return item;
}

void ImageViewController::decodeWanted() {
  // The picture shown first, then the next one, then the one before.
  QStringList wanted;
  for (int p : {1, 2, 0}) {
    const QString& path = m_pagePath[p];
    // An empty path means there is no file to decode yet, and two pages may name the same file,
    // which is then asked for once.
    if (path.isEmpty() || wanted.contains(path)) continue;
    const bool known =
        std::any_of(m_decoded.begin(), m_decoded.end(), [&](const auto& d) { return d.first == path; });
    if (!known) wanted << path;
  }
  m_decoder->want(wanted, decodeBound());
}

// Runs for a picture whose page has moved on meanwhile, too: it is kept for turning back, but no
// page's path matches it, so nothing on the screen changes.
void ImageViewController::pictureDecoded(const QString& path, const QImage& picture) {
  const QSize bound = decodeBound();
  if (m_decodedBound != bound) {
    m_decoded.clear();
    m_decodedBound = bound;
  }
  m_decoded.erase(std::remove_if(m_decoded.begin(), m_decoded.end(), [&](const auto& d) { return d.first == path; }),
                  m_decoded.end());
  m_decoded.emplace_back(path, picture);
  // The oldest that no page shows go first.
  for (auto it = m_decoded.begin(); m_decoded.size() > kDecodedKept && it != m_decoded.end();) {
    const bool shown = std::find(std::begin(m_pagePath), std::end(m_pagePath), it->first) != std::end(m_pagePath);
    // At most three pages protect an entry, so there is always one to drop above the limit of 5:
    // when a sixth picture arrives, the oldest one not shown goes and the loop ends.
    it = shown ? it + 1 : m_decoded.erase(it);
  }
  if (!isViewLoaded()) return;
  for (int p = 0; p < 3; ++p) {
    if (m_pagePath[p] != path) continue;
    m_pages[p]->setLoading(false);
    m_pages[p]->setImage(picture);
  }
}

// A page also spins while its file is still on its way; the non-empty path tells a decode apart
// from that.
bool ImageViewController::decoding() const {
  for (int p = 0; p < 3; ++p)
    if (!m_pagePath[p].isEmpty() && m_pages[p] && m_pages[p]->loading()) return true;
  return false;
}

void ImageViewController::setCurrentIndex(int index) {
  if (index < 0 || index >= totalImages()) return;
  m_currentIndex = index;
  loadViewIfNeeded();
  setImageIndex(index - 1, m_pages[0]);
  setImageIndex(index + 1, m_pages[2]);
  // The picture shown is asked for last. A data source that passes these calls on to
  // GalleryDownloads::request() thereby makes it the current download, with the neighbours held
  // behind it.
  ImageItemPtr item = setImageIndex(index, m_pages[1]);
  showTitle(item ? item->title() : QString());
  decodeWanted();
}

void ImageViewController::refreshImage() {
  if (!isViewLoaded()) return;
  ImageItemPtr item = setImageIndex(m_currentIndex, m_pages[1]);
  showTitle(item ? item->title() : QString());
  decodeWanted();
}

void ImageViewController::refreshCurrentImage() {
  kit::postToMain(this, [this] { refreshImage(); });
}

QString ImageViewController::navTitle() const { return m_fullTitle; }

void ImageViewController::showTitle(const QString& title) {
  m_fullTitle = kit::shownName(title);
  m_title->setToolTip(kit::plainToolTip(m_fullTitle));
  fitTitle();
}

void ImageViewController::fitTitle() {
  if (!m_title) return;
  // The bar's width less Back and the spacing that balances it.
  const QMargins margins = m_topBar->layout()->contentsMargins();
  // For example, a width of 800 with margins of 10, Back 60 wide and a spacing of 6 leaves 800 -
  // 20 - 120 - 12 = 648.
  const int room = std::max(0, width() - margins.left() - margins.right() - 2 * m_back->sizeHint().width() -
                                   2 * m_topBar->layout()->spacing());
  // Elided from the full title and not from the label's own text, so that the title grows back
  // when the window widens.
  m_title->setText(kit::fittedText(m_title->fontMetrics(), m_fullTitle, Qt::ElideMiddle, room));
}

void ImageViewController::scheduleHide() {
  // One hide is due at a time: a click restarts it, so the bars stay their
  // 3 seconds after the last click.
  m_hideBarsTimer->start(kBarsHideMs);
}

int ImageViewController::barsHideRemainingMs() const {
  return m_hideBarsTimer ? m_hideBarsTimer->remainingTime() : -1;
}

bool ImageViewController::bottomBarHoldsSomething() const {
  return !m_bottomToolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty();
}

void ImageViewController::showBars() {
  if (!m_barsHidden) return;
  m_topBar->move(0, 0);
  m_topBar->show();
  m_bottomToolbar->move(0, height() - m_bottomToolbar->height());
  m_bottomToolbar->setVisible(bottomBarHoldsSomething());
  m_barsHidden = false;
}

void ImageViewController::hideBars() {
  if (m_barsHidden) return;
  m_bottomToolbar->move(0, height());
  m_bottomToolbar->hide();
  m_topBar->move(0, -m_topBar->height());
  m_topBar->hide();
  m_barsHidden = true;
}

void ImageViewController::userDidTapWebView(const QStringList&) {
  // Does nothing when the bars are already up; the restart of the timer below has to happen in
  // both cases.
  showBars();
  scheduleHide();
  retryFailedPicture();
}

bool ImageViewController::retryFailedPicture() {
  if (!isViewLoaded() || !m_dataSource || m_pages[1]->failure().isEmpty()) return false;
  m_dataSource->retryImageAtIndex(this, m_currentIndex);
  refreshImage();
  return true;
}

void ImageViewController::handleTap() {
  ImageViewWithLoading* centre = m_pages[1];
  if (!centre || centre->loading()) return;
  const float next = static_cast<float>(centre->zoomScale()) + 1;
  // From 1 the next step is 2; from 2, or from a wheel zoom such as 1.25 (next 2.25), it lies past
  // 2 and the zoom returns to 1.
  centre->setZoomScale(next > 2 ? 1.0 : next);
}

void ImageViewController::scrollViewWillBeginDragging() {
  const double w = width();
  // Rounds the offset to the nearest page: at a width of 800, offset 0 gives 0, 800 gives 1 and
  // 1600 gives 2. This must run before the offset moves, because scrollViewDidEndDecelerating()
  // compares against it to see whether the page turned.
  m_previousPage = static_cast<int>(std::floor((m_offset - w / 2) / w)) + 1;
}

void ImageViewController::scrollViewDidEndDecelerating() {
  const double w = width();
  const int page = static_cast<int>(std::floor((m_offset - w / 2) / w)) + 1;
  if (page == m_previousPage) {
    setContentOffset(width());
    return;
  }
  // A forward turn from index 4 leaves 4, 5 and 6 on the pages, so going back to the middle offset
  // shows 5. Before the first or after the last picture setCurrentIndex() ignores the index, and
  // the same picture comes back to the middle.
  setRelativeIndex(m_offset >= width() ? 1 : -1);
  setContentOffset(width());
  m_pages[1]->setZoomScale(1.0);
}

void ImageViewController::swipe(int direction) {
  scrollViewWillBeginDragging();
  setContentOffset(width() + (direction > 0 ? width() : -width()));
  scrollViewDidEndDecelerating();
}

void ImageViewController::backButtonPressed() {
  if (presentingScreen() || !navigationController())
    dismiss();
  else
    navigationController()->pop();
}

void ImageViewController::keyPressEvent(QKeyEvent* event) {
  // Alt+Left, the desktop's Back, is one of the back keys (viewDidLoad).
  switch (event->key()) {
    case Qt::Key_Left:
      swipe(-1);
      break;
    case Qt::Key_Right:
      swipe(1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!retryFailedPicture()) kit::Screen::keyPressEvent(event);
      break;
    default:
      kit::Screen::keyPressEvent(event);
  }
}

bool ImageViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_host && watched != m_pages[0] && watched != m_pages[1] && watched != m_pages[2])
    return kit::Screen::eventFilter(watched, event);
  ImageViewWithLoading* centre = m_pages[1];
  switch (event->type()) {
    case QEvent::MouseButtonDblClick:
      handleTap();
      return true;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      m_dragging = true;
      // Global positions are used because the pages move under the pointer during a drag. The page
      // leaves the press unaccepted, so Qt offers it to the host as well and this runs twice; the
      // second pass stores the same values.
      m_dragStart = m_dragLast = mouse->globalPosition();
      m_dragStartOffset = m_offset;
      scrollViewWillBeginDragging();
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (!m_dragging) return false;
      const QPointF at = mouse->globalPosition();
      // A zoomed picture is panned while its page stays put. Otherwise dragging 300 to the left
      // from offset 800 gives 1100 and uncovers the next page; the clamp keeps the offset within
      // the three pages.
      if (centre->zoomScale() > 1.0)
        centre->pan(at - m_dragLast);
      else
        setContentOffset(std::clamp(m_dragStartOffset - static_cast<int>(at.x() - m_dragStart.x()), 0, 2 * width()));
      // When the same move is then passed on to the host, its distance from here is zero, so the
      // picture is not panned twice.
      m_dragLast = at;
      return false;
    }
    case QEvent::MouseButtonRelease: {
      if (!m_dragging) return false;
      m_dragging = false;
      // The page comes to rest on the nearer side; a quarter of the width
      // is enough to turn it.
      const int moved = m_offset - width();
      // At a width of 800 an offset of 1001 turns forward and 599 turns back, while 1000 and 600
      // return to the middle. After panning a zoomed picture moved is 0, so the page stays.
      if (moved > width() / 4)
        setContentOffset(2 * width());
      else if (moved < -width() / 4)
        setContentOffset(0);
      else
        setContentOffset(width());
      scrollViewDidEndDecelerating();
      return false;
    }
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      const int steps = wheel->angleDelta().y() / 120;
      if (steps == 0 || centre->loading()) return true;
      // Two notches multiply the zoom by 1.25 squared, 1.5625, and one notch back divides it by
      // 1.25; setZoomScale() keeps the result within its limits.
      centre->setZoomScale(centre->zoomScale() * std::pow(1.25, steps));
      return true;
    }
    case QEvent::Gesture: {
      auto* gesture = static_cast<QGestureEvent*>(event);
      if (auto* pinch = static_cast<QPinchGesture*>(gesture->gesture(Qt::PinchGesture))) {
        // scaleFactor() is the change since the previous gesture event, not since the pinch began,
        // so it multiplies the present zoom.
        if (!centre->loading()) centre->setZoomScale(centre->zoomScale() * pinch->scaleFactor());
        gesture->accept(pinch);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace halvio::app
