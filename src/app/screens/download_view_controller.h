#pragma once

#include <QIcon>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "app/kit/screen.h"

class File;
class QLabel;
class QProgressBar;

namespace halvio::kit {
class WrappingLabel;
class ElidedLabel;
}

namespace halvio::app {

class DownloadViewController;

// The screen that opened a download screen.
class DownloadViewControllerDelegate {
 public:
  virtual ~DownloadViewControllerDelegate() = default;
  // The picture of the file being downloaded (null icon: none).
  virtual QIcon previewImage(DownloadViewController* screen) = 0;
  // The download screen has gone; succeeded tells whether its download ended
  // well (when not, screen->failure() says why). Not called when the screen
  // was left before the end (the download is cancelled then).
  virtual void downloadFinish(DownloadViewController* screen, bool succeeded) = 0;
};

// Downloads one file into the file cache while it shows the file's name, its
// icon and a progress bar; pops itself when the download ends. Leaving it
// before the end cancels the download (no partial file stays). Only the
// reports of its own file's URL move the bar or close it.
class DownloadViewController : public kit::Screen {
  Q_OBJECT
 public:
  DownloadViewController(boost::shared_ptr<File> file, DownloadViewControllerDelegate* delegate,
                         QWidget* parent = nullptr);
  ~DownloadViewController() override;

  boost::shared_ptr<File> file() const { return m_file; }
  // Fraction shown by the bar, 0 to 1.
  double progress() const;
  bool finished() const { return m_finished; }
  bool succeeded() const { return m_succeeded; }
  QString errorText() const;
  // Why the finished download failed, as the transfer reported it; empty
  // when it succeeded, is still running or was cancelled.
  QString failure() const { return m_failure; }

 protected:
  void viewDidLoad() override;
  void viewDidAppear() override;
  void viewDidDisappear() override;

 private:
  void onProgress(double fraction);
  // error: null on success; cancelled: the download was stopped, not failed.
  void onFinished(const QString& error, bool cancelled);
  void disconnectSlots();

  boost::shared_ptr<File> m_file;
  std::string m_url;
  DownloadViewControllerDelegate* m_delegate;
  QLabel* m_iconView;
  kit::ElidedLabel* m_fileNameLabel;
  QProgressBar* m_progressView;
  kit::WrappingLabel* m_errorLabel;
  boost::signals2::scoped_connection m_cnDownloadProgress;
  boost::signals2::scoped_connection m_cnDownloadFinish;
  bool m_started = false;
  bool m_finished = false;
  bool m_succeeded = false;
  bool m_gone = false;
  QString m_failure;
};

}  // namespace halvio::app
