#include "app/screens/upload_view_controller.h"

#include <QAction>
#include <QDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/file_types.h"
#include "app/kit/folder_changes.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/kit/unfinished_work.h"
#include "app/screens/whole_file_upload.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_file_info.h"

namespace halvio::app {
namespace {

boost::shared_ptr<Device> deviceOf(const std::string& host) {
  const boost::shared_ptr<Model> model = Model::existing();
  return model ? model->findDevice(host.c_str()) : boost::shared_ptr<Device>();
}

// The device's name for the user: its display name, else the URL's host.
QString deviceName(const std::string& host) {
  const boost::shared_ptr<Device> device = deviceOf(host);
  return QString::fromStdString(device ? device->name() : host);
}

// What a cut-off upload left on the device is removed once the device's SMB
// server answers again (a session set up: a device whose transfer was reset
// can read "connected" throughout, so its state says nothing); the next
// upload to it removes it too.
void removeLeftoversOnReconnect(const std::string& host) {
  const boost::shared_ptr<Device> device = deviceOf(host);
  if (!device) return;
  auto connection = std::make_shared<boost::signals2::connection>();
  *connection = device->smbAnswered.connect([host, connection](Device&) {
    connection->disconnect();
    kit::runInBackground([host] { removeUploadLeftovers(host); });
  });
}

}  // namespace

UploadViewController::UploadViewController(QWidget* parent)
    : Screen(parent),
      m_imageView(new QLabel(this)),
      m_fileNameView(new QLabel(this)),
      m_progressView(new QProgressBar(this)),
      m_errorLabel(new QLabel(this)),
      m_cancel(new QAction(kit::localized("CANCEL"), this)),
      m_done(new QAction(QStringLiteral("Done"), this)) {
  setObjectName("uploadScreen");
  setTitle(QStringLiteral("Upload"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  m_imageView->setAlignment(Qt::AlignCenter);
  m_imageView->setObjectName("imageView");
  m_fileNameView->setAlignment(Qt::AlignCenter);
  m_fileNameView->setObjectName("fileNameView");
  m_fileNameView->setTextFormat(Qt::PlainText);
  m_progressView->setRange(0, 1000);
  m_progressView->setTextVisible(false);
  m_errorLabel->setObjectName("errorLabel");
  m_errorLabel->setAlignment(Qt::AlignCenter);
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setStyleSheet("color: #b00020;");
  layout->addWidget(m_imageView);
  layout->addWidget(m_fileNameView);
  layout->addWidget(m_progressView);
  layout->addWidget(m_errorLabel);
  layout->addStretch(2);
  connect(m_cancel, &QAction::triggered, this, &UploadViewController::askBeforeStopping);
  connect(m_done, &QAction::triggered, this, [this] { dismiss(); });
  setLeftItem(m_cancel);
}

UploadViewController::~UploadViewController() {
  // A copy still running stops at its next block.
  *m_stopUpload = true;
  kit::clearUnfinishedWork(this);
}

QString UploadViewController::runningText() const {
  return QStringLiteral("\"%1\" to %2, %3 % uploaded")
      .arg(m_fileNameView->text(), deviceName(smbUrlHost(m_remoteUrl.toStdString())))
      .arg(static_cast<int>(progress() * 100));
}

void UploadViewController::askBeforeStopping() {
  if (!m_started || m_finished) {
    cancelButtonClicked();
    return;
  }
  if (m_stopQuestion && m_stopQuestion->isVisible()) return;  // asked already
  // As transfer tools do: a stray key or click never throws a long copy
  // away; the safe answer has the focus (Return, Escape and closing the
  // question keep the copy going).
  QPointer<UploadViewController> guard(this);
  m_stopQuestion = kit::showAlert(
      this, QStringLiteral("Stop the upload?"),
      runningText() + QStringLiteral(". Stopping removes what is on the device so far."),
      {{QStringLiteral("Keep uploading"), 0}, {QStringLiteral("Stop upload"), 1}}, 0, [guard](int tag) {
        if (guard && tag == 1 && !guard->m_finished) guard->cancelButtonClicked();
      });
}

bool UploadViewController::isValidUploadName(const std::string& name) {
  if (!com_tobrant::isAcceptableEntryName(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || std::string(":*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
      return false;
  return true;
}

QString UploadViewController::errorText() const { return m_errorLabel->text(); }

double UploadViewController::progress() const { return m_progressView->value() / 1000.0; }

void UploadViewController::viewDidLoad() {
  const QFileInfo local(m_localUrl);
  const QString name = local.fileName();
  m_fileNameView->setText(name);
  const QIcon icon = kit::iconForName(name);
  if (!icon.isNull()) m_imageView->setPixmap(icon.pixmap(64, 64));
  m_progressView->setValue(0);
}

void UploadViewController::viewDidAppear() {
  if (m_started) return;
  m_started = true;
  uploadFile();
}

void UploadViewController::uploadFile() {
  const std::string localPath = QFileInfo(m_localUrl).absoluteFilePath().toStdString();
  const std::string name = QFileInfo(m_localUrl).fileName().toStdString();
  const std::string folder = m_remoteUrl.toStdString();
  auto stop = m_stopUpload;
  QPointer<UploadViewController> guard(this);
  // Closing the window or quitting asks first while the copy runs.
  kit::setUnfinishedWork(this, [guard] { return guard ? guard->runningText() : QString(); });
  // A thread of its own, as the copy may take long, which the application's
  // end cancels and joins; every view update is posted to the main queue.
  kit::startWorkerThread([guard, stop, localPath, name, folder] {
    std::string error;
    try {
      if (!isValidUploadName(name)) throw std::runtime_error("\"" + name + "\" cannot be a file name on the device");
      uploadWholeFile(localPath, folder, name, [guard, stop](std::uint64_t written, std::uint64_t size) {
        // An empty file is whole at once.
        const double fraction = size == 0 ? 1.0 : static_cast<double>(written) / static_cast<double>(size);
        kit::postToMain(guard, [guard, fraction] {
          guard->m_progressView->setValue(static_cast<int>(std::lround(fraction * 1000)));
        });
        return !stop->load() && !kit::backgroundStopRequested();
      });
      kit::postToMain(guard, [guard] { guard->m_progressView->setValue(1000); });
    } catch (const std::exception& e) {
      error = e.what();
      HALVIO_LOG("upload: " << halvio::redact(error));
      if (uploadLeftoverCount() > 0) removeLeftoversOnReconnect(smbUrlHost(folder));
    }
    kit::postToMain(guard, [guard, error] { guard->ended(QString::fromStdString(error)); });
  });
}

void UploadViewController::ended(const QString& error) {
  m_finished = true;
  kit::clearUnfinishedWork(this);
  // A question about stopping it has no object any more.
  if (m_stopQuestion) m_stopQuestion->close();
  setLeftItem(nullptr);
  setRightItem(m_done);
  // A failure names the file, the device and the cause.
  if (!error.isEmpty())
    m_errorLabel->setText(kit::localized("FILE_UPLOAD_FAILED")
                              .arg(m_fileNameView->text(), deviceName(smbUrlHost(m_remoteUrl.toStdString())), error));
  // Done is all there is left to do: it takes the focus, and Return, Enter
  // and Escape press it.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, m_done, &QAction::trigger);
  }
  if (kit::NavigationController* nav = navigationController())
    if (nav->rightButton()->defaultAction() == m_done) nav->rightButton()->setFocus(Qt::OtherFocusReason);
  // The folder it went into is listed again wherever it is shown (a failed
  // upload may have replaced nothing, but its listing costs little).
  kit::FolderChanges::instance().announce(m_remoteUrl);
  emit uploadEnded(error);
}

void UploadViewController::cancelButtonClicked() {
  *m_stopUpload = true;
  kit::clearUnfinishedWork(this);
  if (m_stopQuestion) m_stopQuestion->close();
  dismiss();
}

}  // namespace halvio::app
