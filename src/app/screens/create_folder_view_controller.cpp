/*
 * Takes a name from the user and creates that folder over SMB. Create and Return both lead to
 * createFolder(), which copies what it needs out of the widgets, raises m_creating and hands the
 * blocking work to a worker thread. The worker reports the outcome as one error string posted to
 * the main thread: an empty one dismisses the form, any other is shown while the form stays.
 * m_creating is read and written on the GUI thread only, so it needs no lock.
 */
#include "app/screens/create_folder_view_controller.h"

#include <QAction>
#include <QDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <cstdint>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/progress_overlay.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/upload_view_controller.h"
#include "app/screens/whole_file_upload.h"
#include "model/file.h"
#include "platform/log.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"

namespace halvio::app {

CreateFolderViewController::CreateFolderViewController(boost::shared_ptr<File> folder, QWidget* parent)
    : Screen(parent),
      m_folder(std::move(folder)),
      m_nameTextField(new QLineEdit(this)),
      m_createButton(new QAction(kit::localized("CREATE"), this)),
      m_cancelButton(new QAction(kit::localized("CANCEL"), this)) {
  setObjectName("createFolderScreen");
  setTitle(kit::localized("CREATE_FOLDER"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_nameTextField->setPlaceholderText(kit::localized("FOLDER_NAME"));
  form->addRow(kit::localized("FOLDER_NAME"), m_nameTextField);
  layout->addLayout(form);
  layout->addStretch(1);
  setLeftItem(m_cancelButton);
  setRightItem(m_createButton);
  // The form takes the keyboard on the name, whenever it comes.
  setFocusProxy(m_nameTextField);
  connect(m_cancelButton, &QAction::triggered, this, [this] { dismiss(); });
  connect(m_createButton, &QAction::triggered, this, &CreateFolderViewController::createFolder);
  // Create is enabled exactly while the name is not empty; Return creates
  // whatever the field holds.
  connect(m_nameTextField, &QLineEdit::textChanged, this,
          [this](const QString& text) { m_createButton->setEnabled(!text.isEmpty() && !m_creating); });
  connect(m_nameTextField, &QLineEdit::returnPressed, this, &CreateFolderViewController::createFolder);
}

// Folders follow the same name rule as uploads. The worker thread calls this, so it must stay free
// of widgets and of the screen's state.
bool CreateFolderViewController::isValidFolderName(const std::string& name) {
  return UploadViewController::isValidUploadName(name);
}

// The textChanged handler runs only on a change, so the empty field a new form starts with has to
// be matched here.
void CreateFolderViewController::viewDidLoad() { m_createButton->setEnabled(false); }

void CreateFolderViewController::viewWillAppear() { m_nameTextField->setFocus(); }

void CreateFolderViewController::createFolder() {
  // Return does not pass through the Create button, so disabling that button alone would not stop
  // a second run. For the same reason an empty name can get this far; the worker's name check
  // refuses it.
  if (m_creating) return;
  m_creating = true;
  if (!m_progress) m_progress = new kit::ProgressOverlay(this);
  m_progress->showBusy(kit::localized("CREATE_FOLDER"));
  m_createButton->setEnabled(false);
  // Read here because widgets belong to the GUI thread; the worker gets its own copies of both
  // strings.
  const std::string name = m_nameTextField->text().toStdString();
  const std::string folderUrl = m_folder ? m_folder->url() : std::string();
  QPointer<CreateFolderViewController> guard(this);
  // The SMB work (a device connect included) blocks: a thread of its own,
  // which the application's end waits for.
  kit::startWorkerThread([guard, name, folderUrl] {
    std::string error;
    try {
      // Checked here, not left to the server: a '/' or ".." would name
      // another folder than a child of this one.
      if (!isValidFolderName(name)) throw std::runtime_error("\"" + name + "\" cannot be a folder name");
      com_tobrant::SMBFile parent(folderUrl.c_str(), true);
      com_tobrant::SMBFile child(parent, name, true);
      child.createDirectory();
    } catch (const com_tobrant::SMBError& e) {
      // The device's words name neither the folder nor where it is.
      const auto status = static_cast<std::uint32_t>(e.code());
      if (status == com_tobrant::status::kObjectNameCollision)
        error = "\"" + name + "\" is in \"" + smbUrlFolder(folderUrl) + "\" already";
      else if (status == com_tobrant::status::kObjectPathNotFound || status == com_tobrant::status::kObjectNameNotFound)
        error = "the folder \"" + smbUrlFolder(folderUrl) + "\" is not on the device";
      else
        error = e.what();
      HALVIO_LOG("create folder: " << halvio::quotedForLog(halvio::redact(e.what())));
    } catch (const std::exception& e) {
      error = e.what();
      // An empty string means success to the main-thread step below, so an exception without words
      // is given some.
      if (error.empty()) error = "the folder could not be created";
      HALVIO_LOG("create folder: " << halvio::quotedForLog(halvio::redact(error)));
    }
    kit::postToMain(guard, [guard, error] {
      // Lowered before the outcome is handled, so that the form accepts another try after an error
      // and typing can enable Create again.
      guard->m_creating = false;
      if (error.empty()) guard->hideController();
      else guard->showError(kit::shownName(error));
      guard->m_createButton->setEnabled(!guard->m_nameTextField->text().isEmpty());
    });
  });
}

void CreateFolderViewController::showError(const QString& text) {
  // The overlay goes first, so that the alert appears over a form that is no longer busy.
  if (m_progress) m_progress->hide();
  m_alert = kit::showAlert(this, kit::localized("ERROR"), text, {{QStringLiteral("OK"), 0}}, 0, [](int) {});
}

void CreateFolderViewController::hideController() {
  if (m_progress) m_progress->hide();
  dismiss();
}

}  // namespace halvio::app
