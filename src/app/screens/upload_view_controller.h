#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <memory>
#include <string>

#include "app/kit/screen.h"

class QAction;
class QLabel;
class QProgressBar;

namespace halvio::app {

// The last step of the hand-over of a local file: copies it into the chosen
// folder of a device over SMB, showing its name, icon and progress. The file
// takes its name on the device only when whole (whole_file_upload.h). Cancel
// stops the copy (the partial remote file is removed); at the end a done
// button, and after a failure the file, the device and the cause.
class UploadViewController : public kit::Screen {
  Q_OBJECT
 public:
  explicit UploadViewController(QWidget* parent = nullptr);
  ~UploadViewController() override;

  void setLocalUrl(const QString& path) { m_localUrl = path; }
  void setRemoteUrl(const QString& folderUrl) { m_remoteUrl = folderUrl; }

  // Whether a local file name may become the name of a file on a device:
  // not empty, not "." or "..", no '/', '\\', NUL, control character or any
  // of : * ? " < > | (refused by SMB servers).
  static bool isValidUploadName(const std::string& name);

  QString errorText() const;
  double progress() const;
  bool finished() const { return m_finished; }
  QAction* cancelItem() const { return m_cancel; }
  QAction* doneItem() const { return m_done; }
  // Stops the copy and dismisses the screen, without asking.
  void cancelButtonClicked();
  // Cancel and Escape: while the copy runs, asks first (keep uploading has
  // the focus); else as cancelButtonClicked.
  void askBeforeStopping();
  // The question asked by askBeforeStopping while it is open.
  QDialog* stopQuestion() const { return m_stopQuestion; }

 signals:
  void uploadEnded(const QString& error);

 protected:
  void viewDidLoad() override;
  void viewDidAppear() override;

 private:
  void uploadFile();
  void ended(const QString& error);
  // "\"big.bin\" to Home NAS, 45 % uploaded".
  QString runningText() const;

  QString m_localUrl;
  QString m_remoteUrl;
  std::shared_ptr<std::atomic<bool>> m_stopUpload = std::make_shared<std::atomic<bool>>(false);
  QLabel* m_imageView;
  QLabel* m_fileNameView;
  QProgressBar* m_progressView;
  QLabel* m_errorLabel;
  QAction* m_cancel;
  QAction* m_done;
  bool m_started = false;
  bool m_finished = false;
  QPointer<QDialog> m_stopQuestion;
};

}  // namespace halvio::app
