// The folder screen's actions on its rows: open, stream, download first,
// share the local copy, web link, delete the local copy, sort, and the end
// of choose-folder mode. Each action keeps the File it was asked for.
#include <QAction>
#include <cstdio>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/alerts.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/open_file.h"
#include "app/kit/shown_name.h"
#include "app/kit/return_keys.h"
#include "app/kit/strings.h"
#include "app/kit/text_fit.h"
#include "app/screens/choose_folder_cancel.h"
#include "app/screens/create_folder_view_controller.h"
#include "app/screens/create_web_link_controller.h"
#include "app/screens/device_problem.h"
#include "app/screens/file_cell_delegate.h"
#include "app/screens/file_kinds.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/screen_factories.h"
#include "app/screens/upload_view_controller.h"
#include "app/screens/web_link_dialog.h"
#include "app/shell/app_delegate.h"
#include "model/device.h"
#include "model/file.h"
#include "model/transfer_manager.h"
#include "platform/log.h"

namespace halvio::app {
namespace {

// The most a file's name takes on the Store button: the button fits the
// window at its narrowest.
constexpr int kStoreButtonNameWidth = 200;

std::function<QString(QWidget*)>& shareFolderChooser() {
  static std::function<QString(QWidget*)> chooser;
  return chooser;
}

}  // namespace

void RemoteFilesViewController::setShareFolderChooserForTests(std::function<QString(QWidget*)> chooser) {
  shareFolderChooser() = std::move(chooser);
}

int RemoteFilesViewController::rowOf(const boost::shared_ptr<File>& file) const {
  for (std::size_t i = 0; i < m_files.size(); ++i)
    if (m_files[i] == file) return static_cast<int>(i);
  return -1;
}

void RemoteFilesViewController::showMessage(const QString& title, const QString& text) {
  if (m_message) m_message->close();
  m_message = kit::showAlert(this, title, text, {{kit::localized("OK"), 0}}, 0, [](int) {});
}

void RemoteFilesViewController::selectRow(int row) {
  if (row < 0 || row >= static_cast<int>(m_files.size())) {
    tableView()->clearSelection();  // the empty-folder row
    return;
  }
  const boost::shared_ptr<File> file = m_files[row];
  if (file->isFolder()) {
    tableView()->clearSelection();
    openFolder(file);
    return;
  }
  openFile(file);
  if (!(m_device && m_device->isConnected()) || file->isDownloaded() || isImageFile(*file))
    tableView()->clearSelection();
}

void RemoteFilesViewController::openFile(const boost::shared_ptr<File>& file) {
  if (file->isDownloaded() || isImageFile(*file)) {
    viewOrStreamFile(file);
  } else if (m_device && m_device->isConnected()) {
    if (canStreamFile(*file)) streamFile(file);
    else downloadFileWithAction(file, PendingAction::View);
  } else {
    // No copy here and no device to fetch it from: say so, with the cause.
    QString why = m_device ? deviceProblemText(*m_device) : QString();
    if (why.isEmpty())
      why =
          kit::localized("DEVICE_NOT_CONNECTED").arg(m_device ? kit::shownName(m_device->name()) : QString());
    showMessage(kit::localized("CANNOT_OPEN_FILE"),
                kit::localized("FILE_NOT_ON_THIS_COMPUTER").arg(kit::shownName(file->name())) + "\n" + why);
  }
}

void RemoteFilesViewController::openFolder(const boost::shared_ptr<File>& folder) {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  auto* child = new RemoteFilesViewController(folder, m_chooser);
  m_childCtrl = child;
  m_updateOnAppear = false;
  nav->push(child);
}

void RemoteFilesViewController::viewOrStreamFile(const boost::shared_ptr<File>& file) {
  if (canStreamFile(*file)) streamFile(file);
  else viewFile(file);
}

void RemoteFilesViewController::viewFile(const boost::shared_ptr<File>& file) {
  if (isImageFile(*file)) {
    // The gallery over the folder's pictures in display order, at this one.
    Opened opened;
    opened.kind = Opened::Gallery;
    for (const auto& f : m_files)
      if (!f->isFolder() && isImageFile(*f)) {
        if (f == file) opened.index = static_cast<int>(opened.files.size());
        opened.files.push_back(f);
      }
    if (opened.index < 0) return;
    m_opened = opened;
    // The gallery downloads the pictures it comes to, the one shown first.
    present(makeImageViewer(opened.files, opened.index));
    return;
  }
  // Anything else opens with the desktop's application for its type: a kind
  // the application knows at once, any other kind only when the user says
  // so, and programs, scripts and launchers never (a copy may be saved).
  const QString path = QString::fromStdString(localPathOf(*file));
  const QString name = kit::shownName(file->name());
  const kit::OpenCheck check = kit::checkOpening(path);
  if (check.advice == kit::OpenAdvice::Open) {
    openWithDesktop(file, path);
    return;
  }
  if (check.advice == kit::OpenAdvice::Never && !QFileInfo(path).isFile()) {
    showMessage(kit::localized("ERROR"), name + ": " + kit::shownName(check.reason));
    return;
  }
  enum { kCancel = 0, kOpen = 1, kSaveCopy = 2 };
  QList<kit::AlertButton> buttons;
  QString title, text;
  if (check.advice == kit::OpenAdvice::Ask) {
    title = kit::localized("OPEN_UNKNOWN_KIND_TITLE");
    text = kit::localized("OPEN_UNKNOWN_KIND").arg(name, check.typeName, check.mimeType);
    buttons = {{kit::localized("OPEN"), kOpen}, {kit::localized("SAVE_A_COPY"), kSaveCopy}};
  } else {
    title = kit::localized("NEVER_OPENED_TITLE");
    text = kit::localized("NEVER_OPENED").arg(name, check.typeName, check.mimeType);
    buttons = {{kit::localized("SAVE_A_COPY"), kSaveCopy}};
  }
  buttons.append({kit::localized("CANCEL"), kCancel});
  if (m_message) m_message->close();
  QPointer<RemoteFilesViewController> guard(this);
  m_message = kit::showAlert(this, title, text, buttons, buttons.size() - 1, [guard, file, path](int answer) {
    if (!guard) return;
    if (answer == kOpen) guard->openWithDesktop(file, path);
    else if (answer == kSaveCopy) guard->shareFile(file);
  });
}

void RemoteFilesViewController::openWithDesktop(const boost::shared_ptr<File>& file, const QString& path) {
  QString why;
  if (!kit::openWithDefaultApplication(path, &why)) {
    showMessage(kit::localized("ERROR"), kit::shownName(file->name()) + ": " + kit::shownName(why));
    return;
  }
  m_opened = Opened();
  m_opened.kind = Opened::DefaultApplication;
  m_opened.files = {file};
  m_opened.index = 0;
  m_opened.path = path;
}

void RemoteFilesViewController::streamFile(const boost::shared_ptr<File>& file) {
  // Every streamable file of the folder goes into the player's list: local
  // copies from the cache, the others through the loopback streaming server.
  Opened opened;
  opened.kind = Opened::Player;
  for (const auto& f : m_files)
    if (!f->isFolder() && canStreamFile(*f)) {
      if (f == file) opened.index = static_cast<int>(opened.files.size());
      opened.files.push_back(f);
    }
  if (opened.index < 0) return;
  // A streaming server that cannot listen is the player's to say, beside
  // its Try again.
  opened.addresses = playableAddresses(opened.files);
  m_opened = opened;
  tableView()->clearSelection();
  present(makeMoviePlayer(opened.files, opened.index));
}

void RemoteFilesViewController::downloadFileWithAction(const boost::shared_ptr<File>& file, PendingAction action) {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  m_fileForAction = file;
  m_action = action;
  m_updateOnAppear = false;
  nav->push(new DownloadViewController(file, this));
}

QIcon RemoteFilesViewController::previewImage(DownloadViewController* screen) {
  return kit::iconForName(QString::fromStdString(screen->file()->name()));
}

void RemoteFilesViewController::downloadFinish(DownloadViewController* screen, bool succeeded) {
  // The file the download was for, whatever row it has now.
  if (succeeded) {
    m_fileToView = screen->file();
    return;
  }
  const QString cause = screen->failure();
  if (cause.isEmpty()) return;  // cancelled
  // A failure is said once this screen is back: the file, the device, why.
  const QString device = m_device ? kit::shownName(m_device->name()) : QString();
  const QString text = kit::localized("DOWNLOAD_FAILED")
                           .arg(kit::shownName(screen->file()->name()), device, kit::shownName(cause));
  HALVIO_LOG("folder screen: " << halvio::quotedForLog(text.toStdString()));
  QPointer<RemoteFilesViewController> guard(this);
  kit::postToMain(this, [guard, text] {
    guard->tableView()->clearSelection();
    guard->showMessage(kit::localized("DOWNLOAD_FAILED_TITLE"), text);
  });
}

void RemoteFilesViewController::viewDidAppear() {
  if (!m_fileToView) return;
  const boost::shared_ptr<File> file = std::move(m_fileToView);
  m_fileToView.reset();
  const PendingAction action = m_action;
  m_action = PendingAction::None;
  QPointer<RemoteFilesViewController> guard(this);
  kit::postToMain(this, [guard, file, action] {
    if (action == PendingAction::View) guard->viewOrStreamFile(file);
    else if (action == PendingAction::Share) guard->shareFile(file);
  });
}

void RemoteFilesViewController::showFileMenu(int row) {
  if (row < 0 || row >= static_cast<int>(m_files.size()) || m_files[row]->isFolder()) return;
  const boost::shared_ptr<File> file = m_files[row];
  m_fileForAction = file;
  m_action = PendingAction::None;
  // The highlight shows whose menu this is (its "⋯" or a right click may
  // come while another row is selected).
  tableView()->selectionModel()->setCurrentIndex(tableModel()->index(row), QItemSelectionModel::ClearAndSelect);
  QList<kit::AlertButton> buttons = {{kit::localized("OPEN"), 0},
                                     {kit::localized("SHARE_FILE"), 1},
                                     {kit::localized("CREATE_WEB_LINK"), 2}};
  if (file->isDownloaded()) buttons.append({kit::localized("DELETE_LOCAL_COPY_TITLE"), 3});
  buttons.append({kit::localized("CANCEL"), -1});
  QPointer<RemoteFilesViewController> guard(this);
  kit::showActionSheet(this, kit::nameText(file->name()), buttons, buttons.size() - 1,
                       [guard, file](int tag) {
                         if (!guard) return;
                         switch (tag) {
                           case 0:
                             guard->openFile(file);
                             break;
                           case 1:
                             guard->shareFileAskingFirst(file);
                             break;
                           case 2:
                             guard->createWebLinkForFile(file);
                             break;
                           case 3:
                             guard->deleteLocalCopy(file);
                             break;
                           default:
                             break;
                         }
                         guard->tableView()->clearSelection();
                       });
}

void RemoteFilesViewController::deleteLocalCopy(const boost::shared_ptr<File>& file) {
  TransferManager::instance().removeDownload(file->url());
  reloadRowOf(file->url());
}

void RemoteFilesViewController::shareFileAskingFirst(const boost::shared_ptr<File>& file) {
  if (file->isDownloaded()) return shareFile(file);
  QPointer<RemoteFilesViewController> guard(this);
  kit::showAlert(this, QString(), kit::localized("DOWNLOAD_BEFORE_SHARE"),
                 {{kit::localized("NO"), 0}, {kit::localized("YES"), 1}}, 0, [guard, file](int tag) {
                   if (guard && tag == 1) guard->downloadFileWithAction(file, PendingAction::Share);
                 });
}

void RemoteFilesViewController::shareFile(const boost::shared_ptr<File>& file) {
  // Sharing the local copy here: a copy of it in a folder the user picks.
  const QString name = kit::nameText(file->name());
  if (!UploadViewController::isValidUploadName(file->name())) {
    showMessage(kit::localized("ERROR"), "\"" + kit::shownName(name) + "\" cannot be a local file name");
    return;
  }
  const QString source = QString::fromStdString(localPathOf(*file));
  if (!file->isDownloaded() || source.isEmpty()) {
    showMessage(kit::localized("ERROR"), kit::shownName(name) + ": the local copy is gone");
    return;
  }
  // Where the copy goes: a file name in a folder the user picks (the
  // picker's own overwrite question is left out: a clash is asked here).
  QString target;
  if (shareFolderChooser()) {
    const QString chosen = shareFolderChooser()(this);
    target = chosen.isEmpty() || !QFileInfo(chosen).isDir() ? chosen : QDir(chosen).filePath(name);
  } else {
    target = QFileDialog::getSaveFileName(this, kit::localized("SAVE_COPY_OF").arg(kit::shownName(name)),
                                          QDir(QDir::homePath()).filePath(name), QString(), nullptr,
                                          QFileDialog::DontConfirmOverwrite);
  }
  if (target.isEmpty()) return;
  if (!QFileInfo::exists(target)) {
    saveCopy(file, source, target);
    return;
  }
  // A file of that name is there: replace it, keep both (the copy under a
  // free name beside it), or nothing.
  enum { kCancel = 0, kReplace = 1, kKeepBoth = 2 };
  if (m_message) m_message->close();
  QPointer<RemoteFilesViewController> guard(this);
  m_message = kit::showAlert(
      this, kit::localized("SAVE_COPY_CLASH_TITLE"), kit::localized("SAVE_COPY_CLASH").arg(kit::shownName(QFileInfo(target).fileName()), kit::shownName(QFileInfo(target).absolutePath())),
      {{kit::localized("REPLACE"), kReplace}, {kit::localized("KEEP_BOTH"), kKeepBoth}, {kit::localized("CANCEL"), kCancel}},
      2, [guard, file, source, target](int answer) {
        if (!guard || answer == kCancel) return;
        guard->saveCopy(file, source, answer == kReplace ? target : freeLocalName(target));
      });
}

QString RemoteFilesViewController::freeLocalName(const QString& path) {
  const QFileInfo info(path);
  const QString base = info.completeBaseName(), suffix = info.suffix();
  for (int n = 2;; ++n) {
    const QString name = suffix.isEmpty() || base.isEmpty() ? QStringLiteral("%1 (%2)").arg(info.fileName()).arg(n)
                                                            : QStringLiteral("%1 (%2).%3").arg(base).arg(n).arg(suffix);
    const QString candidate = QDir(info.absolutePath()).filePath(name);
    if (!QFileInfo::exists(candidate)) return candidate;
  }
}

void RemoteFilesViewController::saveCopy(const boost::shared_ptr<File>& file, const QString& source,
                                         const QString& target) {
  // Written beside the target under a name of its own, then put in its place
  // whole: a copy that fails leaves the file that was there as it was.
  const QString part = target + ".halvio-part";
  QFile::remove(part);
  if (!QFile::copy(source, part) || ::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
    QFile::remove(part);
    showMessage(kit::localized("ERROR"), kit::shownName(target) + ": the copy could not be written");
    return;
  }
  m_opened = Opened();
  m_opened.kind = Opened::SharedCopy;
  m_opened.files = {file};
  m_opened.index = 0;
  m_opened.path = target;
  showMessage(kit::localized("SAVE_COPY_DONE_TITLE"),
              kit::localized("SAVE_COPY_DONE").arg(kit::shownName(file->name()), kit::shownName(target)));
}

void RemoteFilesViewController::createWebLinkForFile(const boost::shared_ptr<File>& file) {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  m_fileForAction = file;
  m_updateOnAppear = false;
  QPointer<RemoteFilesViewController> guard(this);
  nav->push(new CreateWebLinkController(file, [guard](const std::string& link) {
    if (guard) guard->webLinkCreated(link);
  }));
}

void RemoteFilesViewController::webLinkCreated(const std::string& link) {
  if (link.empty()) return;  // the form says what went wrong and stays
  kit::NavigationController* nav = navigationController();
  if (nav && nav->topScreen() != this && qobject_cast<CreateWebLinkController*>(nav->topScreen())) nav->pop();
  // The link is shown, selectable, with Copy and Send by mail beside it; a
  // mail is written only when the user asks.
  auto* dialog = new WebLinkDialog(this, QString::fromStdString(link));
  m_webLink = dialog;
  QPointer<RemoteFilesViewController> guard(this);
  connect(dialog->mailButton(), &QPushButton::clicked, this, [guard, link] {
    if (!guard) return;
    guard->m_opened = Opened();
    guard->m_opened.kind = Opened::Mail;
    guard->m_opened.path = WebLinkDialog::mailAddress(QString::fromStdString(link)).toString(QUrl::FullyEncoded);
  });
  dialog->open();
}

void RemoteFilesViewController::showSortMenu() {
  AppDelegate* app = AppDelegate::sharedInstance();
  const bool byDate = app && app->sortFilesByDate();
  QPointer<RemoteFilesViewController> guard(this);
  kit::showActionSheet(this, kit::localized("FOLDER_SETTINGS"),
                       {{kit::localized(byDate ? "SORT_BY_NAME" : "SORT_BY_DATE"), 0}, {kit::localized("CANCEL"), -1}},
                       1, [guard](int tag) {
                         AppDelegate* shared = AppDelegate::sharedInstance();
                         if (!guard || tag != 0 || !shared) return;
                         shared->setSortFilesByDate(!shared->sortFilesByDate());
                         guard->sortFiles();
                       });
}

void RemoteFilesViewController::buildChooserToolbar() {
  // A chooser for one file names it, on every folder level (as the devices
  // and shares levels do).
  // A long name is elided in its middle, so that the button fits the
  // narrowest window; its tool tip holds the name whole. On a button a '&'
  // would mark a shortcut key: it is doubled to show as one.
  const QString whole = kit::shownName(m_chooser->fileName());
  QFont bold = font();
  bold.setBold(true);
  const QString file =
      kit::fittedText(QFontMetrics(bold), whole, Qt::ElideMiddle, kStoreButtonNameWidth).replace('&', QStringLiteral("&&"));
  m_chooseButton = new QPushButton(!m_chooser->forFileSharing() ? kit::localized("STORE_PHOTOS_IN_FOLDER")
                                   : file.isEmpty()             ? kit::localized("STORE_FILES_IN_FOLDER")
                                                                : QStringLiteral("Store %1 in this folder").arg(file),
                                   this);
  if (file != QString(whole).replace('&', QStringLiteral("&&"))) m_chooseButton->setToolTip(whole);
  m_chooseButton->setObjectName("chooseThisFolder");
  // Return and Enter press it as Space does.
  kit::pressOnReturn(m_chooseButton);
  m_chooseButton->setMinimumHeight(32);
  m_chooseButton->setStyleSheet(
      "QPushButton { background: #1a73e8; color: white; font-weight: bold; border: 3px solid #1a73e8; border-radius: 6px; "
      "padding: 3px 21px; }"
      "QPushButton:pressed { background: #1558b0; border-color: #1558b0; }"
      // The keyboard's stop on it shows (the style's own focus frame is gone
      // with the custom background).
      "QPushButton:focus { border-color: #0b2e6b; text-decoration: underline; }");
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 8, 6);
  bar->addStretch(1);
  bar->addWidget(m_chooseButton);
  bar->addStretch(1);
  static_cast<QVBoxLayout*>(layout())->addLayout(bar);
  connect(m_chooseButton, &QPushButton::clicked, this, &RemoteFilesViewController::choseThisFolder);
  // Cancel ends the flow from every folder level too, beside Back (as on the
  // devices and shares levels).
  if (m_chooser->showCancelButton()) {
    auto* cancel = new QAction(kit::localized("CANCEL"), this);
    cancel->setObjectName("cancelChooseFolder");
    connect(cancel, &QAction::triggered, this, [this] { cancelChooseFolder(this); });
    setLeftItem(cancel);
  }
}

void RemoteFilesViewController::choseThisFolder() {
  if (m_chooser && m_file) m_chooser->setUrlForBackup(m_file->url(), this);
}

void RemoteFilesViewController::createFolder() {
  if (!m_file) return;
  m_updateOnAppear = true;  // the new folder shows when the screen is back
  auto* form = new CreateFolderViewController(m_file);
  present(new kit::NavigationController(form));
}

bool RemoteFilesViewController::eventFilter(QObject* watched, QEvent* event) {
  // A press on the "⋯" of a file row opens its menu instead of the file.
  if (watched == tableView()->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    const QModelIndex index = tableView()->indexAt(press->position().toPoint());
    if (index.isValid() && index.row() < static_cast<int>(m_files.size()) && !m_files[index.row()]->isFolder() &&
        press->position().x() >= tableView()->viewport()->width() - 8 - FileCellDelegate::kMoreWidth) {
      showFileMenu(index.row());
      return true;
    }
  }
  return TableWithStatusViewController::eventFilter(watched, event);
}

}  // namespace halvio::app
