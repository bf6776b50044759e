// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/settings_view_controller.h"

#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/byte_size_text.h"
#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/file_cell_texts.h"
#include "app/screens/screen_factories.h"
#include "app/shell/app_delegate.h"
#include "backup/backup_manager.h"
#include "model/model.h"

#ifndef HALVIO_APP_VERSION
// Fallback for a build that defines no version of its own; viewDidLoad puts it in the footer.
#define HALVIO_APP_VERSION "1.0"
#endif
#ifndef HALVIO_APP_BUILD
#define HALVIO_APP_BUILD "1"
#endif

namespace halvio::app {

// An initial outside the rows, such as -1 or one in an empty list, leaves no row selected. The
// constructor doesn't show the dialog; the caller calls show(). WA_DeleteOnClose frees the picker
// after closing, so a pointer kept to it has to be a QPointer.
StringPicker::StringPicker(QWidget* parent, const QString& title, const QStringList& rows, int initial,
                           std::function<void(int index)> picked)
    : QDialog(parent), m_list(new QListWidget(this)), m_picked(std::move(picked)) {
  setObjectName("stringPicker");
  setWindowTitle(title);
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setTextFormat(Qt::PlainText);
  layout->addWidget(heading);
  m_list->addItems(rows);
  if (initial >= 0 && initial < rows.size()) m_list->setCurrentRow(initial);
  layout->addWidget(m_list);
  // Enter arrives as itemActivated and a click as itemClicked. Where the platform activates on a
  // single click, both signals fire for one click, and pick copes with the second.
  connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { pick(m_list->row(item)); });
  connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { pick(m_list->row(item)); });
}

// Reports at most one choice. The callback is moved out and m_picked emptied before close(), so a
// second signal for the same click finds nothing to call. Running it from a local also keeps it
// independent of the dialog's members. An index outside the list is ignored and leaves the picker
// open.
void StringPicker::pick(int index) {
  if (index < 0 || index >= m_list->count()) return;
  auto picked = std::move(m_picked);
  m_picked = nullptr;
  close();
  if (picked) picked(index);
}

const std::vector<long long>& SettingsViewController::cacheSizes() {
  // Keep these ascending: pickerSizes searches them with std::lower_bound, which needs sorted
  // input.
  static const std::vector<long long> sizes{100, 200, 500, 1000, 2000, 4000, 8000};
  return sizes;
}

SettingsViewController::SettingsViewController(QWidget* parent)
    : TableWithStatusViewController(parent),
      m_logoutButton(new QPushButton(kit::localized("LOGOUT"), this)),
      m_footer(new QLabel(this)),
      m_cacheSizeNote(new QLabel(this)) {
  setObjectName("settingsScreen");
  setTitle(kit::localized("SETTINGS"));
  m_logoutButton->setObjectName("logoutButton");
  m_footer->setAlignment(Qt::AlignCenter);
  m_footer->setTextFormat(Qt::PlainText);
  m_cacheSizeNote->setObjectName("cacheSizeNote");
  m_cacheSizeNote->setTextFormat(Qt::PlainText);
  m_cacheSizeNote->setWordWrap(true);
  m_cacheSizeNote->setContentsMargins(8, 4, 8, 4);
  m_cacheSizeNote->hide();
  // The base class has already set up the layout, so these are added to it in display order: note,
  // sign-out button, footer.
  layout()->addWidget(m_cacheSizeNote);
  layout()->addWidget(m_logoutButton);
  layout()->addWidget(m_footer);
  connect(m_logoutButton, &QPushButton::clicked, this, &SettingsViewController::logout);
  connect(this, &TableWithStatusViewController::rowSelected, this, &SettingsViewController::selectRow);
  // The state signal reports only later changes, so the button takes its first state from the
  // model here.
  m_logoutButton->setEnabled(Model::currentState() == Model::State::Online);
}

// Scans the template once and copies into a separate string, so a "%@" inside an inserted name is
// not replaced again. With templ "%@ %@", name "App", version "1.0" and build "7", the format
// becomes "%@ %@ (%@)" and the result "App 1.0 (7)". A fourth "%@" would be dropped, since only
// three arguments exist.
QString SettingsViewController::versionText(const QString& templ, const QString& name, const QString& shortVersion,
                                            const QString& build) {
  QString format = templ + QStringLiteral(" (%@)");
  QString out;
  const QString args[] = {name, shortVersion, build};
  int next = 0;
  for (int i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next < 3) out += args[next++];
      // Steps over the "@", which would otherwise be copied as text.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void SettingsViewController::viewDidLoad() {
  TableWithStatusViewController::viewDidLoad();
  QPointer<SettingsViewController> guard(this);
  // The slot only posts to the main queue, because the model may signal from another thread and
  // widgets belong to the GUI thread. The state travels by value, so each change is handled as it
  // was reported even if the model has moved on. The scoped connection ends with the screen, and
  // the guard covers work already queued. Without a model at this point nothing is connected.
  if (boost::shared_ptr<Model> model = Model::existing())
    m_cnModelStateChanged = model->stateChanged.connect([guard](Model::State::Value v) {
      kit::postToMain(guard, [guard, v] { guard->modelStateChanged(v); });
    });
  m_footer->setText(versionText(kit::localized("APP_VERSION_TEMPLATE"), QGuiApplication::applicationDisplayName(),
                                QStringLiteral(HALVIO_APP_VERSION), QStringLiteral(HALVIO_APP_BUILD)));
  reloadRows();
}

// The values are read again at each appearance, not just once at loading, because screens opened
// from here can change them: the backup settings decide what the photo backup row says.
void SettingsViewController::viewWillAppear() {
  TableWithStatusViewController::viewWillAppear();
  AppDelegate* app = AppDelegate::sharedInstance();
  m_userName = app ? QString::fromStdString(app->userName()) : QString();
  m_cacheSizeValue = app ? megabytesText(app->cacheSize()) : QString();
  showCacheSizeNote();
  bool backupOn = false;
  if (boost::shared_ptr<Model> model = Model::existing()) {
    // Backup counts as on when a backup URL is set; without a model the row says off.
    backupOn = !BackupManager::of(*model)->backupUrl().empty();
  }
  m_photoUploadValue = kit::localized(backupOn ? "ON" : "OFF");
  reloadRows();
}

QString SettingsViewController::footerText() const { return m_footer->text(); }
QString SettingsViewController::cacheSizeValue() const { return m_cacheSizeValue; }
QString SettingsViewController::userNameValue() const { return m_userName; }
QString SettingsViewController::photoUploadValue() const { return m_photoUploadValue; }

void SettingsViewController::reloadRows() {
  // The rows are filled by their enum value, so this size has to grow with the Row enum; selectRow
  // relies on the same positions.
  QVector<kit::TableRow> rows(4);
  rows[kUserRow] = {kit::CellKind::Value, kit::localized("USER_NAME"), m_userName, {}, false, true, {}};
  rows[kCacheSizeRow] = {kit::CellKind::Value, kit::localized("CACHE_SIZE"), m_cacheSizeValue, {}, false, true, {}};
  rows[kClearCacheRow] = {kit::CellKind::Basic, kit::localized("CLEAR_CACHE"), {}, {}, false, true, {}};
  rows[kPhotoBackupRow] = {kit::CellKind::Value, kit::localized("CAMERA_UPLOAD"), m_photoUploadValue, {}, true,
                           true, {}};
  tableModel()->setRows(rows);
}

void SettingsViewController::selectRow(int row) {
  // Rows act as buttons here, so none stays highlighted after it was chosen.
  tableView()->clearSelection();
  AppDelegate* app = AppDelegate::sharedInstance();
  switch (row) {
    case kCacheSizeRow:
      showPicker();
      break;
    case kClearCacheRow:
      if (app) askToClearCache();
      break;
    case kPhotoBackupRow:
      if (kit::NavigationController* nav = navigationController()) nav->push(makeBackupSettingsScreen());
      break;
    default:
      break;
  }
}

QString SettingsViewController::megabytesText(long long megabytes) {
  // Megabytes are decimal: 500 becomes 500000000 bytes. Zero and negative values give 0, and
  // testing the sign before the cast keeps a negative from turning into a huge unsigned number.
  return kit::byteSizeText(megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * 1000000u : 0);
}

void SettingsViewController::askToClearCache() {
  AppDelegate* app = AppDelegate::sharedInstance();
  if (!app) return;
  // At most one question is open at a time; a repeated request replaces the earlier dialog.
  if (m_question) m_question->close();
  enum { kCancel = 0, kEmpty = 1 };
  QPointer<SettingsViewController> guard(this);
  m_question = kit::showAlert(
      this, kit::localized("CLEAR_CACHE_QUESTION"),
      kit::localized("CLEAR_CACHE_EXPLAINED").arg(fileSizeText(static_cast<std::int64_t>(app->cacheBytes()))),
      {{kit::localized("CANCEL"), kCancel}, {kit::localized("CLEAR_CACHE"), kEmpty}}, 0, [guard](int answer) {
        AppDelegate* shared = AppDelegate::sharedInstance();
        // The answer comes later, when the screen or the application delegate may be gone, so both
        // are checked again. Any answer but kEmpty leaves the cache alone.
        if (!guard || answer != kEmpty || !shared) return;
        const std::uint64_t freed = shared->clearCache();
        // The result takes over m_question, so question() returns it and the next request to clear
        // the cache closes it.
        guard->m_question = kit::showAlert(guard, kit::localized("CLEAR_CACHE"),
                                           kit::localized("CACHE_CLEARED").arg(fileSizeText(static_cast<std::int64_t>(freed))),
                                           {{kit::localized("OK"), 0}}, 0, [](int) {});
      });
}

// Runs on the GUI thread, posted by the slot made in viewDidLoad. The second argument of
// setStatusText turns the activity indicator, which is why only the two passing states, Login and
// Logout, set it. A state not listed changes nothing.
void SettingsViewController::modelStateChanged(int state) {
  switch (state) {
    case Model::State::Initial:
      m_logoutButton->setEnabled(false);
      setStatusText(kit::localized("LOGGED_OUT"), false);
      setRightItem(nullptr);
      break;
    case Model::State::Login:
      m_logoutButton->setEnabled(false);
      setStatusText(kit::localized("LOGGING_IN"), true);
      break;
    case Model::State::Online:
      m_logoutButton->setEnabled(true);
      setStatusText(QString(), false);
      break;
    case Model::State::Logout:
      m_logoutButton->setEnabled(false);
      setStatusText(kit::localized("LOGGING_OUT"), true);
      break;
    case Model::State::Cached: {
      // The offline view: why, when the service was not reached; never the
      // "Signing in..." (or "Signing out...") of the step that ended there.
      const boost::shared_ptr<Model> model = Model::existing();
      if (model && model->serviceUnreached())
        setStatusText(kit::shownName(std::string(model->lastError().what())), false, true);
      else
        setStatusText(QString(), false);
      break;
    }
    default:
      break;
  }
}

void SettingsViewController::logout() {
  // The stored password goes first, so that no automatic sign-in follows.
  if (AppDelegate* app = AppDelegate::sharedInstance()) {
    app->setPassword(std::string());
    app->writeDefaults();
  }
  // Signing out runs off the GUI thread so that the window keeps responding. The task captures
  // nothing of the screen, which may close meanwhile; progress comes back through
  // modelStateChanged.
  kit::runInBackground([] {
    if (boost::shared_ptr<Model> model = Model::existing()) model->logout(true);
  });
}

std::vector<long long> SettingsViewController::pickerSizes(long long current) {
  std::vector<long long> sizes = cacheSizes();
  // A size the settings hold that is none of these is offered in its place
  // in the order, so that it is shown, chosen, and kept by Return.
  const auto at = std::lower_bound(sizes.begin(), sizes.end(), current);
  // For 300, lower_bound stops at 500 and the list becomes 100, 200, 300, 500 and so on, eight
  // entries. For 9000 it reaches the end and 9000 is appended. 500 is found and not doubled; zero
  // or less adds nothing. The insertion is made in a copy, so the shared list keeps its seven
  // sizes.
  if (current > 0 && (at == sizes.end() || *at != current)) sizes.insert(at, current);
  return sizes;
}

void SettingsViewController::showPicker() {
  AppDelegate* app = AppDelegate::sharedInstance();
  const long long current = app ? app->cacheSize() : 0;
  const std::vector<long long> sizes = pickerSizes(current);
  QStringList titles;
  // Stays at the first row when no size equals the current one, as with a limit of 0.
  int initial = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    titles << megabytesText(sizes[i]);
    if (sizes[i] == current) initial = static_cast<int>(i);
  }
  // Closing an older picker this way doesn't go through pick, so its callback reports nothing.
  if (m_picker) m_picker->close();
  QPointer<SettingsViewController> guard(this);
  // The callback holds its own copy of sizes, so the index refers to exactly the rows shown; pick
  // has already checked its range.
  m_picker = new StringPicker(this, kit::localized("CACHE_SIZE"), titles, initial, [guard, sizes](int index) {
    if (!guard) return;
    const long long megabytes = sizes[static_cast<std::size_t>(index)];
    if (AppDelegate* delegate = AppDelegate::sharedInstance()) delegate->chooseCacheSize(megabytes);
    guard->m_cacheSizeValue = megabytesText(megabytes);
    // Comes after chooseCacheSize, because the note is read back from the application delegate.
    guard->showCacheSizeNote();
    guard->reloadRows();
  });
  m_picker->show();
}

void SettingsViewController::showCacheSizeNote() {
  AppDelegate* app = AppDelegate::sharedInstance();
  const QString note = app ? app->cacheSizeNote() : QString();
  m_cacheSizeNote->setText(note);
  m_cacheSizeNote->setVisible(!note.isEmpty());
}

QString SettingsViewController::cacheSizeNote() const {
  // isHidden tells whether the label itself was hidden, so the note can be read even while the
  // whole screen is not on display.
  return m_cacheSizeNote->isHidden() ? QString() : m_cacheSizeNote->text();
}

}  // namespace halvio::app
