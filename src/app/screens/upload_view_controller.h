#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/kit/screen.h"
#include "app/screens/whole_file_upload.h"
#include "backup/settle_again.h"

class Device;
class QAction;
class QLabel;
class QProgressBar;

namespace halvio::kit {
class WrappingLabel;
class ElidedLabel;
}

namespace halvio::app {

// The last step of the hand-over of a local file: copies it into the chosen
// folder of a device over SMB, showing its name, icon and progress. When the
// folder holds a file of that name (as the device matches names, in any
// letter case) it asks first: Replace, Keep both (the upload takes the next
// free numbered name) or Cancel (nothing is written), Cancel focused. The
// file takes its name on the device only when whole (whole_file_upload.h).
// Cancel stops the copy (the partial remote file is removed); at the end a
// done button, and after a failure the file, the device and the cause. Names
// from the device and the local file are shown on one line (kit::shownName).
class UploadViewController : public kit::Screen {
  Q_OBJECT
 public:
  explicit UploadViewController(QWidget* parent = nullptr);
  ~UploadViewController() override;

  void setLocalUrl(const QString& path) { m_localUrl = path; }
  void setRemoteUrl(const QString& folderUrl) { m_remoteUrl = folderUrl; }

  // As app::isValidUploadName.
  static bool isValidUploadName(const std::string& name) { return app::isValidUploadName(name); }

  QString errorText() const;
  // After an upload that took another name than the file's: which, and why.
  QString noteText() const;
  double progress() const;
  bool finished() const { return m_finished; }
  QAction* cancelItem() const { return m_cancel; }
  QAction* doneItem() const { return m_done; }
  // Stops the copy and dismisses the screen, without asking.
  void cancelButtonClicked();
  // Cancel and Escape: while the copy runs, asks first (keep uploading has
  // the focus); else as cancelButtonClicked.
  void askBeforeStopping();
  // The question asked by askBeforeStopping while it is open; its text
  // follows the copy's progress.
  QDialog* stopQuestion() const { return m_stopQuestion; }
  // The question asked while the folder holds a file of the name.
  QDialog* nameQuestion() const { return m_nameQuestion; }

 signals:
  void uploadEnded(const QString& error);
  // The folder holds a file of the name: nameQuestion() asks what to do.
  void nameQuestionAsked();

 protected:
  void viewDidLoad() override;
  void viewDidAppear() override;

 private:
  // Whether the folder holds a file of the name, on a thread of its own;
  // then the copy, or the question first.
  void checkName();
  void askAboutName(const QString& taken);
  void uploadFile(IfNameTaken ifTaken);
  void progressed(double fraction);
  void ended(const QString& error, const QString& storedName);
  // "\"big.bin\" to Home NAS, 45 % uploaded".
  QString runningText() const;
  QString stopQuestionText() const;
  // The device of the folder; null when the Model has none of its host.
  boost::shared_ptr<Device> device() const;
  QString deviceName() const;

  QString m_localUrl;
  QString m_remoteUrl;
  std::shared_ptr<std::atomic<bool>> m_stopUpload = std::make_shared<std::atomic<bool>>(false);
  QLabel* m_imageView;
  kit::ElidedLabel* m_fileNameView;
  QProgressBar* m_progressView;
  kit::WrappingLabel* m_errorLabel;
  kit::WrappingLabel* m_noteLabel;
  QAction* m_cancel;
  QAction* m_done;
  bool m_started = false;
  bool m_copying = false;
  bool m_finished = false;
  bool m_asked = false;  // the user chose what becomes of a file of the name
  bool m_replaced = false;  // ... and it was to replace it
  QString m_takenName;  // the device's name of that file, as shown
  int m_percent = -1;
  QPointer<QDialog> m_stopQuestion;
  QPointer<QDialog> m_nameQuestion;
};

// While it lives, the list of uploads under way (upload_leftovers.h) is
// settled for a device each time the device answers over SMB (a session set
// up by anything: a folder screen, the backup, an upload), on the background
// pool, at most once in 10 seconds a device, and again by itself while a
// connected device keeps entries (backup/settle_again.h); the devices of the
// Model are followed as its list changes. GUI thread; made once the Model
// exists.
class UploadLeftoverWatch {
 public:
  // timing: how long a connected device's entries wait to be settled again.
  explicit UploadLeftoverWatch(backup::SettleAgainTiming timing = {});
  ~UploadLeftoverWatch();
  UploadLeftoverWatch(const UploadLeftoverWatch&) = delete;
  UploadLeftoverWatch& operator=(const UploadLeftoverWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace halvio::app
