// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/system/system_error.hpp>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/file_types.h"
#include "app/kit/folder_changes.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/kit/text_fit.h"
#include "app/kit/unfinished_work.h"
#include "app/screens/device_problem.h"
#include "app/screens/upload_leftovers.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/printable_text.h"

namespace halvio::app {

UploadViewController::UploadViewController(QWidget* parent)
    : Screen(parent),
      m_imageView(new QLabel(this)),
      m_fileNameView(new kit::ElidedLabel(this)),
      m_progressView(new QProgressBar(this)),
      m_errorLabel(new kit::WrappingLabel(this)),
      m_noteLabel(new kit::WrappingLabel(this)),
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
  m_progressView->setRange(0, 1000);
  m_progressView->setTextVisible(false);
  for (QLabel* label : {m_errorLabel, m_noteLabel}) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
  }
  m_errorLabel->setObjectName("errorLabel");
  m_errorLabel->setStyleSheet("color: #b00020;");
  m_noteLabel->setObjectName("noteLabel");
  layout->addWidget(m_imageView);
  layout->addWidget(m_fileNameView);
  layout->addWidget(m_progressView);
  layout->addWidget(m_errorLabel);
  layout->addWidget(m_noteLabel);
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

boost::shared_ptr<Device> UploadViewController::device() const {
  const std::string host = smbUrlHost(m_remoteUrl.toStdString());
  const boost::shared_ptr<Model> model = Model::existing();
  return model ? model->findDevice(host.c_str()) : boost::shared_ptr<Device>();
}

QString UploadViewController::deviceName() const {
  // The device's display name, else the URL's host; on one line.
  const boost::shared_ptr<Device> found = device();
  return kit::shownName(found ? found->name() : smbUrlHost(m_remoteUrl.toStdString()));
}

QString UploadViewController::runningText() const {
  // One pass: a name's own "%1" is never taken for a place to fill.
  return QStringLiteral("\"%1\" to %2, %3 % uploaded")
      .arg(m_fileNameView->fullText(), deviceName(), QString::number(static_cast<int>(progress() * 100)));
}

QString UploadViewController::stopQuestionText() const {
  return runningText() + QStringLiteral(". Stopping removes what is on the device so far.");
}

void UploadViewController::askBeforeStopping() {
  if (!m_copying || m_finished) {
    cancelButtonClicked();
    return;
  }
  if (m_stopQuestion && m_stopQuestion->isVisible()) return;  // asked already
  // As transfer tools do: a stray key or click never throws a long copy
  // away; the safe answer has the focus (Return, Escape and closing the
  // question keep the copy going).
  QPointer<UploadViewController> guard(this);
  m_stopQuestion = kit::showAlert(
      this, QStringLiteral("Stop the upload?"), stopQuestionText(),
      {{QStringLiteral("Keep uploading"), 0}, {QStringLiteral("Stop upload"), 1}}, 0, [guard](int tag) {
        if (guard && tag == 1 && !guard->m_finished) guard->cancelButtonClicked();
      });
}

QString UploadViewController::errorText() const { return m_errorLabel->wholeText(); }

QString UploadViewController::noteText() const { return m_noteLabel->wholeText(); }

double UploadViewController::progress() const { return m_progressView->value() / 1000.0; }

void UploadViewController::viewDidLoad() {
  const QFileInfo local(m_localUrl);
  const QString name = local.fileName();
  m_fileNameView->setFullText(kit::shownName(name));
  const QIcon icon = kit::iconForName(name);
  if (!icon.isNull()) m_imageView->setPixmap(icon.pixmap(64, 64));
  m_progressView->setValue(0);
}

void UploadViewController::viewDidAppear() {
  if (m_started) return;
  m_started = true;
  checkName();
}

void UploadViewController::checkName() {
  const std::string localPath = QFileInfo(m_localUrl).absoluteFilePath().toStdString();
  const std::string name = QFileInfo(m_localUrl).fileName().toStdString();
  const std::string folder = m_remoteUrl.toStdString();
  QPointer<UploadViewController> guard(this);
  kit::startWorkerThread([guard, localPath, name, folder] {
    std::string error, taken;
    try {
      if (!isValidUploadName(name)) throw std::runtime_error("\"" + name + "\" cannot be a file name on the device");
      boost::system::error_code ec;
      if (!boost::filesystem::is_regular_file(localPath, ec))
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory), localPath);
      taken = takenName(folder, name);
    } catch (const std::exception& e) {
      error = e.what();
      HALVIO_LOG("upload: " << halvio::quotedForLog(halvio::redact(error)));
    }
    kit::postToMain(guard, [guard, error, taken] {
      if (*guard->m_stopUpload) return;  // cancelled meanwhile
      if (!error.empty())
        guard->ended(QString::fromStdString(error), QString());
      else if (!taken.empty())
        guard->askAboutName(QString::fromStdString(taken));
      else
        guard->uploadFile(IfNameTaken::KeepBoth);  // never over a file that comes meanwhile
    });
  });
}

void UploadViewController::askAboutName(const QString& taken) {
  // As "Save a copy" asks: replace it, keep both, or nothing (focused).
  enum { kCancel = 0, kReplace = 1, kKeepBoth = 2 };
  const QString name = m_fileNameView->fullText(), shownTaken = kit::shownName(taken);
  m_takenName = shownTaken;
  const QString where = kit::shownName(smbUrlFolder(m_remoteUrl.toStdString())) + " on " + deviceName();
  const QString message =
      (shownTaken == name
           ? QStringLiteral("\"%1\" is in %2 already.").arg(name, where)
           : QStringLiteral("%1 holds \"%2\", which the device takes for \"%3\" (it does not tell names apart by "
                            "letter case).")
                 .arg(where, shownTaken, name)) +
      QStringLiteral(" Replace it with the file you upload, or keep both (the upload takes a numbered name)?");
  QPointer<UploadViewController> guard(this);
  m_nameQuestion = kit::showAlert(
      this, kit::localized("SAVE_COPY_CLASH_TITLE"), message,
      {{kit::localized("REPLACE"), kReplace}, {kit::localized("KEEP_BOTH"), kKeepBoth}, {kit::localized("CANCEL"), kCancel}},
      2, [guard](int answer) {
        if (!guard || *guard->m_stopUpload) return;
        if (answer == kCancel) {
          guard->cancelButtonClicked();  // nothing was written
          return;
        }
        guard->m_asked = true;
        guard->m_replaced = answer == kReplace;
        guard->uploadFile(answer == kReplace ? IfNameTaken::Replace : IfNameTaken::KeepBoth);
      });
  emit nameQuestionAsked();
}

void UploadViewController::uploadFile(IfNameTaken ifTaken) {
  m_copying = true;
  const std::string localPath = QFileInfo(m_localUrl).absoluteFilePath().toStdString();
  const std::string name = QFileInfo(m_localUrl).fileName().toStdString();
  const std::string folder = m_remoteUrl.toStdString();
  auto stop = m_stopUpload;
  QPointer<UploadViewController> guard(this);
  // Closing the window or quitting asks first while the copy runs.
  kit::setUnfinishedWork(this, [guard] { return guard ? guard->runningText() : QString(); });
  // A thread of its own, as the copy may take long, which the application's
  // end cancels and joins; every view update is posted to the main queue.
  kit::startWorkerThread([guard, stop, localPath, name, folder, ifTaken] {
    std::string error, stored;
    try {
      stored = uploadWholeFile(localPath, folder, name, ifTaken, [guard, stop](std::uint64_t written, std::uint64_t size) {
        // An empty file is whole at once.
        const double fraction = size == 0 ? 1.0 : static_cast<double>(written) / static_cast<double>(size);
        kit::postToMain(guard, [guard, fraction] { guard->progressed(fraction); });
        return !stop->load() && !kit::backgroundStopRequested();
      });
      kit::postToMain(guard, [guard] { guard->progressed(1.0); });
    } catch (const std::exception& e) {
      error = e.what();
      HALVIO_LOG("upload: " << halvio::quotedForLog(halvio::redact(error)));
    }
    kit::postToMain(guard, [guard, error, stored] {
      guard->ended(QString::fromStdString(error), QString::fromStdString(stored));
    });
  });
}

void UploadViewController::progressed(double fraction) {
  m_progressView->setValue(static_cast<int>(std::lround(fraction * 1000)));
  const int percent = static_cast<int>(progress() * 100);
  // A stopped copy's last reports change nothing any more.
  if (percent == m_percent || m_finished || *m_stopUpload) return;
  m_percent = percent;
  // What the questions about the copy say follows it.
  kit::setAlertMessage(m_stopQuestion, stopQuestionText());
  kit::setUnfinishedWork(this, [guard = QPointer<UploadViewController>(this)] {
    return guard ? guard->runningText() : QString();
  });
}

void UploadViewController::ended(const QString& error, const QString& storedName) {
  m_finished = true;
  kit::clearUnfinishedWork(this);
  // A question about stopping it has no object any more.
  if (m_stopQuestion) m_stopQuestion->close();
  setLeftItem(nullptr);
  setRightItem(m_done);
  const QString name = m_fileNameView->fullText();
  // A failure names the file, the device and the cause.
  if (!error.isEmpty())
    m_errorLabel->setText(
        kit::localized("FILE_UPLOAD_FAILED").arg(name, deviceName(), withGuestSessionReason(kit::shownName(error), device().get())));
  else if (m_replaced && !m_takenName.isEmpty() && m_takenName != name)
    // The device keeps the name of the file it replaced, in its letter case.
    m_noteLabel->setText(
        QStringLiteral("Stored as \"%1\": the device kept the name of the file it replaced.").arg(m_takenName));
  else if (!storedName.isEmpty() && kit::shownName(storedName) != name)
    m_noteLabel->setText(
        m_asked ? QStringLiteral("Stored as \"%1\".").arg(kit::shownName(storedName))
                : QStringLiteral("Stored as \"%1\": a file named \"%2\" came into the folder during the upload.")
                      .arg(kit::shownName(storedName), name));
  // Done is all there is left to do: it has the screen's focus, and Return,
  // Enter and Escape press it. Behind another screen (a second file's
  // chooser) it takes nothing from the screen in front: the focus comes to
  // Done when this screen does.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, m_done, &QAction::trigger);
  }
  if (kit::NavigationController* nav = navigationController())
    if (nav->rightButton()->defaultAction() == m_done) {
      setFocusProxy(nav->rightButton());
      if (isVisible()) nav->rightButton()->setFocus(Qt::OtherFocusReason);
    }
  // The folder it went into is listed again wherever it is shown (a failed
  // upload may have replaced nothing, but its listing costs little).
  kit::FolderChanges::instance().announce(m_remoteUrl);
  emit uploadEnded(error);
}

void UploadViewController::cancelButtonClicked() {
  *m_stopUpload = true;
  kit::clearUnfinishedWork(this);
  if (m_stopQuestion) m_stopQuestion->close();
  if (m_nameQuestion) m_nameQuestion->close();
  dismiss();
}

// The watch of the devices for the list of uploads under way.
struct UploadLeftoverWatch::State : std::enable_shared_from_this<State> {
  // After a settling that left something of a device, the next waits this long.
  static constexpr std::chrono::seconds kRetryInterval{10};

  std::mutex mutex;  // guards the rest
  struct Followed {
    boost::weak_ptr<Device> device;
    boost::signals2::scoped_connection answers;
  };
  std::map<std::string, Followed> devices;  // by key
  std::set<std::string> settling;
  std::map<std::string, std::chrono::steady_clock::time_point> leftBehind;
  boost::signals2::scoped_connection listChanges;
  bool closed = false;
  // What a connected device kept is settled again by itself (made once the
  // state is owned: its settle reaches the state through a weak pointer).
  std::unique_ptr<backup::SettleAgain> again;

  void follow(const std::vector<boost::shared_ptr<Device>>& list) {
    typedef boost::signals2::signal<void(Device&)>::slot_type AnswerSlot;
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    for (const boost::shared_ptr<Device>& device : list) {
      Followed& followed = devices[device->id()];
      if (followed.device.lock() == device) continue;
      followed.device = device;
      const std::weak_ptr<State> self = weak_from_this();
      followed.answers = device->smbAnswered.connect(AnswerSlot([self](Device& which) {
        if (const std::shared_ptr<State> state = self.lock()) state->answered(which.id());
      }));
    }
  }

  void answered(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || settling.count(host) != 0) return;  // its own requests answer too
      const auto last = leftBehind.find(host);
      if (last != leftBehind.end() && std::chrono::steady_clock::now() - last->second < kRetryInterval) return;
    }
    settle(host);
  }

  // Settles the device's entries on the background pool, unless a settle of
  // it is under way.
  void settle(const std::string& host) {
    const std::vector<backup::LeftoverEntry> entries = uploadLeftovers();
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const backup::LeftoverEntry& e) { return smbUrlHost(e.temporaryUrl) == host; })) {
      if (again) again->settled(host, false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || !settling.insert(host).second) return;
    }
    const std::weak_ptr<State> self = weak_from_this();
    kit::runInBackground([self, host] {
      settleUploadLeftovers(host);
      const std::vector<backup::LeftoverEntry> left = uploadLeftovers();
      const bool behind = std::any_of(left.begin(), left.end(), [&](const backup::LeftoverEntry& e) {
        return smbUrlHost(e.temporaryUrl) == host;
      });
      const std::shared_ptr<State> state = self.lock();
      if (!state) return;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->settling.erase(host);
        if (behind)
          state->leftBehind[host] = std::chrono::steady_clock::now();
        else
          state->leftBehind.erase(host);
      }
      if (state->again) state->again->settled(host, behind);
    });
  }
};

UploadLeftoverWatch::UploadLeftoverWatch(backup::SettleAgainTiming timing) : m_state(std::make_shared<State>()) {
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;
  const std::weak_ptr<State> self = m_state;
  m_state->again = std::make_unique<backup::SettleAgain>([self](const std::string& host) {
    if (const std::shared_ptr<State> state = self.lock()) state->settle(host);
  }, timing);
  m_state->listChanges = model->devicesChanged.connect([self](const std::vector<boost::shared_ptr<Device>>& list) {
    if (const std::shared_ptr<State> state = self.lock()) state->follow(list);
  });
  m_state->follow(model->devices());
}

UploadLeftoverWatch::~UploadLeftoverWatch() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->closed = true;
  m_state->devices.clear();
  m_state->listChanges.disconnect();
}

}  // namespace halvio::app
