#pragma once

// The full-screen picture gallery: three pages side by side (previous,
// current, next) in a host that pages left and right; the current picture
// zooms (double-click, wheel, pinch) between 1 and 5. The bars on top and at
// the bottom (shown only while it holds something) hide 3 seconds after the
// gallery loads and after the last single click, which brings them back.
// The gallery knows nothing of devices or files: a data source hands it, by
// index, items with a local picture file (none while it is still on its way,
// with the words why when it cannot come) and a title. Pictures are decoded
// on a thread of their own (the one shown first, then its neighbours, so
// that a page turn finds the next picture ready): a page spins until its
// picture is there, and the GUI thread never waits for a decode.

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <memory>
#include <utility>
#include <vector>

#include "app/kit/screen.h"
#include "app/shell/tap_detecting_window.h"

class QLabel;
class QTimer;
class QToolButton;

namespace halvio::app {

class ImageViewController;
class PictureDecoder;

// One picture: its local file (empty while there is none yet) and its title.
class ImageItem {
 public:
  virtual ~ImageItem() = default;
  virtual QString imageURL() const = 0;
  virtual QString title() const = 0;
  // Why the picture cannot come (its download failed, with the cause), shown
  // on its page in place of the indicator; empty while it is on its way.
  virtual QString failure() const { return QString(); }
};
using ImageItemPtr = std::shared_ptr<ImageItem>;

class ImageViewControllerDataSource {
 public:
  virtual ~ImageViewControllerDataSource() = default;
  virtual int numberOfImagesInController(ImageViewController* controller) = 0;
  virtual ImageItemPtr imageItemAtIndex(ImageViewController* controller, int index) = 0;
  // The user asks for the picture at index once more, at once (its page says
  // why it cannot come); the gallery then asks for the item again. Nothing
  // by default.
  virtual void retryImageAtIndex(ImageViewController* controller, int index) {
    (void)controller;
    (void)index;
  }
};

class ImageViewControllerDelegate {
 public:
  virtual ~ImageViewControllerDelegate() = default;
  virtual void willDisappearImageViewController(ImageViewController* controller) = 0;
};

// One page: a picture fitted to the page (aspect fit), zoomed about the
// page's centre and kept centred, black behind it; a spinning indicator
// while the picture is loading, or the words why it cannot come.
class ImageViewWithLoading : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMinimumZoom = 1.0;
  static constexpr double kMaximumZoom = 5.0;

  explicit ImageViewWithLoading(QWidget* parent = nullptr);

  void setImage(const QImage& image);
  const QImage& image() const { return m_image; }
  // Starts or stops the indicator.
  void setLoading(bool loading);
  bool loading() const { return m_loading; }
  // The words shown in the page's centre (empty: none).
  void setFailure(const QString& text);
  const QString& failure() const { return m_failure; }

  double zoomScale() const { return m_zoom; }
  // Clamped to [1, 5]; back at 1 the picture is centred again.
  void setZoomScale(double scale);
  // Moves a zoomed picture by (dx, dy), kept within its borders.
  void pan(QPointF delta);
  // Where the picture is drawn now, in the page's coordinates.
  QRectF pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void clampPan();

  QImage m_image;
  bool m_loading = false;
  QString m_failure;
  double m_zoom = 1.0;
  QPointF m_pan;  // offset of the picture's centre from the page's centre
  int m_spin = 0;
  QTimer* m_spinTimer;
};

class ImageViewController : public kit::Screen, public TapDetectingWindowDelegate {
  Q_OBJECT
 public:
  // How long the bars stay after loading and after a click.
  static constexpr int kBarsHideMs = 3000;

  explicit ImageViewController(QWidget* parent = nullptr);
  ~ImageViewController() override;

  // Assigned, not owned.
  void setDataSource(ImageViewControllerDataSource* source) { m_dataSource = source; }
  void setDelegate(ImageViewControllerDelegate* delegate) { m_delegate = delegate; }

  int totalImages();
  int currentIndex() const { return m_currentIndex; }
  // Ignored unless 0 <= index < totalImages(); loads the view, then fills the
  // previous, next and current pages (in this order) and shows the title.
  void setCurrentIndex(int index);
  void setRelativeIndex(int delta) { setCurrentIndex(m_currentIndex + delta); }
  // Asks the data source again for the current picture (its file came).
  void refreshImage();
  // refreshImage on the main queue; any thread.
  void refreshCurrentImage();
  // A picture of the three pages is still being decoded.
  bool decoding() const;

  void showBars();
  void hideBars();
  bool barsHidden() const { return m_barsHidden; }
  // Milliseconds until the bars hide; -1 when no hide is due.
  int barsHideRemainingMs() const;
  // The double-click: nothing while the picture loads, else 1 -> 2 -> 1.
  void handleTap();
  // The current page says why its picture cannot come: the data source is
  // asked for it once more (a click on the page or Return does this).
  // False when the page shows no failure.
  bool retryFailedPicture();
  // Swipes by one page (-1 back, +1 forward) as a finished drag does.
  void swipe(int direction);
  void backButtonPressed();

  // TapDetectingWindowDelegate: a single click shows the bars for 3 seconds
  // from now, and tries a failed picture again.
  void userDidTapWebView(const QStringList& point) override;

  // The parts, for tests and the tour.
  ImageViewWithLoading* prevImgView() const { return m_pages[0]; }
  ImageViewWithLoading* centerImgView() const { return m_pages[1]; }
  ImageViewWithLoading* nextImgView() const { return m_pages[2]; }
  QWidget* imageHostScrollView() const { return m_host; }
  QWidget* topBar() const { return m_topBar; }
  QWidget* bottomToolbar() const { return m_bottomToolbar; }
  QToolButton* backButton() const { return m_back; }
  QLabel* titleLabel() const { return m_title; }
  QString navTitle() const;
  // The host's horizontal offset: page p shows from p x width.
  int contentOffset() const { return m_offset; }

  // Reads the picture at path, decoded no larger than bound (keeping its
  // aspect), so that a very large photo costs only a screen's worth of
  // memory; a null image when it cannot be read.
  static QImage decodePicture(const QString& path, QSize bound);

 protected:
  void viewDidLoad() override;
  void viewDidAppear() override;
  void viewWillDisappear() override;
  void viewDidDisappear() override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ImageItemPtr setImageIndex(int index, ImageViewWithLoading* view);
  void updateSizes();
  void setContentOffset(int x);
  void scrollViewWillBeginDragging();
  void scrollViewDidEndDecelerating();
  QSize decodeBound() const;
  void scheduleHide();
  bool bottomBarHoldsSomething() const;
  void decodeWanted();
  void pictureDecoded(const QString& path, const QImage& picture);
  int pageOf(const ImageViewWithLoading* view) const;
  // The picture's title, elided in its middle (the end names its kind) to
  // the room the bar leaves it; the whole title is its tooltip.
  void showTitle(const QString& title);
  void fitTitle();

  ImageViewControllerDataSource* m_dataSource = nullptr;
  ImageViewControllerDelegate* m_delegate = nullptr;
  int m_currentIndex = 0;
  int m_previousPage = 1;
  bool m_barsHidden = false;
  int m_offset = 0;
  QWidget* m_host = nullptr;
  ImageViewWithLoading* m_pages[3] = {nullptr, nullptr, nullptr};
  QWidget* m_topBar = nullptr;
  QWidget* m_bottomToolbar = nullptr;  // shown only while it holds something
  QToolButton* m_back = nullptr;
  QLabel* m_title = nullptr;
  QString m_fullTitle;
  QPointer<TapDetectingWindow> m_window;
  QTimer* m_hideBarsTimer = nullptr;
  // The picture each page shows or waits for (empty: none), the pictures
  // decoded lately (a few, newest last) and the decoder.
  QString m_pagePath[3];
  std::vector<std::pair<QString, QImage>> m_decoded;
  QSize m_decodedBound;
  std::shared_ptr<PictureDecoder> m_decoder;
  // A drag in progress on the host.
  bool m_dragging = false;
  QPointF m_dragStart;
  QPointF m_dragLast;
  int m_dragStartOffset = 0;
};

}  // namespace halvio::app
