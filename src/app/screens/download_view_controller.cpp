// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/download_view_controller.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cmath>

#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "model/file.h"
#include "model/transfer_manager.h"
#include "platform/log.h"

namespace halvio::app {

// file must not be null, since its URL is read here. That read relies on the header declaring
// m_file before m_url, so m_file is already set.
DownloadViewController::DownloadViewController(boost::shared_ptr<File> file,
                                               DownloadViewControllerDelegate* delegate, QWidget* parent)
    : Screen(parent),
      m_file(std::move(file)),
      m_url(m_file->url()),
      m_delegate(delegate),
      m_iconView(new QLabel(this)),
      m_fileNameLabel(new kit::ElidedLabel(this)),
      m_progressView(new QProgressBar(this)),
      m_errorLabel(new kit::WrappingLabel(this)) {
  setObjectName("downloadScreen");
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  m_iconView->setAlignment(Qt::AlignCenter);
  m_fileNameLabel->setAlignment(Qt::AlignCenter);
  // A thousand steps stand for the fraction 0 to 1: a bar value of 250 reads back from progress()
  // as 0.25.
  m_progressView->setRange(0, 1000);
  m_progressView->setTextVisible(false);
  m_errorLabel->setAlignment(Qt::AlignCenter);
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setStyleSheet("color: #b00020;");
  layout->addWidget(m_iconView);
  layout->addWidget(m_fileNameLabel);
  layout->addWidget(m_progressView);
  layout->addWidget(m_errorLabel);
  layout->addStretch(2);
}

DownloadViewController::~DownloadViewController() { disconnectSlots(); }

double DownloadViewController::progress() const { return m_progressView->value() / 1000.0; }

QString DownloadViewController::errorText() const { return m_errorLabel->wholeText(); }

void DownloadViewController::viewDidLoad() {
  setTitle(kit::nameText(m_file->name()));
  m_fileNameLabel->setFullText(kit::shownName(title()));
  m_progressView->setValue(0);
  if (m_delegate) {
    const QIcon icon = m_delegate->previewImage(this);
    if (!icon.isNull()) m_iconView->setPixmap(icon.pixmap(64, 64));
  }
  // The slots run on the download's thread and reach the screen only through
  // the main queue; reports of other URLs are not this screen's.
  TransferManager& transfers = TransferManager::instance();
  QPointer<DownloadViewController> guard(this);
  // The slots capture a copy of the URL and the guarded pointer instead of this, so they read no
  // member of a screen that may be going away.
  const std::string url = m_url;
  m_cnDownloadProgress = transfers.downloadProgress.connect(
      [guard, url](const std::string& u, std::uint64_t done, std::uint64_t total) {
        if (u != url) return true;
        // A total of 0 would divide by zero and counts as no progress; 512 of 2048 bytes gives
        // 0.25.
        const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
        kit::postToMain(guard, [guard, fraction] { guard->onProgress(fraction); });
        return true;
      });
  m_cnDownloadFinish = transfers.downloadFinished.connect([guard, url](const std::string& u, std::exception* e) {
    if (u != url) return;
    // The text and both flags are taken from the exception here, so the posted call carries copies
    // and does not need e once the slot has returned.
    const QString error = e ? QString::fromStdString(halvio::redact(e->what())) : QString();
    const bool failed = e != nullptr;
    const auto* system = dynamic_cast<const boost::system::system_error*>(e);
    const bool cancelled = system && system->code() == boost::system::errc::operation_canceled;
    kit::postToMain(guard, [guard, error, failed, cancelled] {
      // onFinished reads a null string as success, so a failure without a message is passed on as
      // "failed".
      guard->onFinished(failed ? (error.isEmpty() ? QStringLiteral("failed") : error) : QString(), cancelled);
    });
  });
}

void DownloadViewController::viewDidAppear() {
  // Appearing a second time must not request the download again.
  if (m_started) return;
  m_started = true;
  try {
    // When a download of the URL runs already, the screen follows it. A file
    // larger than the cache is refused here, before it starts.
    const std::int64_t listed = m_file ? m_file->size() : 0;
    // A listed size of zero or less goes in as 0; cast directly, -1 would become a huge unsigned
    // number.
    TransferManager::instance().download(m_url, listed > 0 ? static_cast<std::uint64_t>(listed) : 0);
  } catch (const std::exception& e) {
    HALVIO_LOG("download screen: " << halvio::quotedForLog(halvio::redact(e.what())));
    // A refused start leaves the screen open with the reason on it. Marking it finished keeps
    // viewDidDisappear from cancelling the URL's download.
    disconnectSlots();
    m_finished = true;
    m_succeeded = false;
    m_errorLabel->setText(kit::shownName(std::string(e.what())));
  }
}

void DownloadViewController::onProgress(double fraction) {
  // Disconnecting does not take back calls already posted to the main queue, so late ones are
  // dropped here.
  if (m_gone || m_finished) return;
  m_progressView->setValue(static_cast<int>(std::lround(std::min(1.0, std::max(0.0, fraction)) * 1000)));
}

void DownloadViewController::onFinished(const QString& error, bool cancelled) {
  // Once the screen has gone, a late report acts on nothing.
  if (m_gone || m_finished) return;
  // The result is stored before the pop below, because viewDidDisappear reads it: with m_finished
  // still false it would cancel instead of telling the delegate.
  m_finished = true;
  m_succeeded = error.isNull();
  // A cancelled download counts as not succeeded but leaves m_failure empty, which is how the
  // delegate can tell it from a failure.
  if (!m_succeeded && !cancelled) m_failure = error;
  if (m_succeeded) m_progressView->setValue(1000);
  disconnectSlots();
  kit::NavigationController* nav = navigationController();
  // With another screen on top, a pop would close that one instead.
  if (nav && nav->topScreen() == this) nav->pop();
}

void DownloadViewController::viewDidDisappear() {
  if (m_gone) return;
  m_gone = true;
  if (m_finished) {
    // The error label has text only after a refused start. The reason was shown here already, so
    // the delegate is not told.
    if (m_delegate && m_errorLabel->text().isEmpty()) m_delegate->downloadFinish(this, m_succeeded);
  } else {
    TransferManager::instance().cancelDownload(m_url);
  }
  m_delegate = nullptr;
  disconnectSlots();
}

void DownloadViewController::disconnectSlots() {
  m_cnDownloadProgress.disconnect();
  m_cnDownloadFinish.disconnect();
}

}  // namespace halvio::app
