// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/placeholder_screens.h"
#include "app/screens/screen_factories.h"

#include <QAction>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/folder_listing.h"
#include "app/kit/background_pool.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/shell/app_delegate.h"
#include "model/device.h"
#include "model/file.h"
#include "model/model.h"
#include "model/share.h"

namespace halvio::app {
namespace {

constexpr auto kListingTimeout = std::chrono::seconds(30);

QLabel* placeholderNote(const QString& text, QWidget* parent) {
  auto* note = new QLabel(text, parent);
  note->setObjectName("placeholderNote");
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  note->setStyleSheet("color: #8a6d00; background: #fff6d5; padding: 6px;");
  return note;
}

}  // namespace

PlaceholderScreen::PlaceholderScreen(const QString& title, const QString& whatComes, QWidget* parent)
    : Screen(parent) {
  setTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(placeholderNote(QStringLiteral("Placeholder: ") + whatComes, this));
  layout->addStretch(1);
}

SignInPlaceholderScreen::SignInPlaceholderScreen(QWidget* parent)
    : Screen(parent),
      m_user(new QLineEdit(this)),
      m_password(new QLineEdit(this)),
      m_button(new QPushButton(kit::localized("SIGN_ON"), this)),
      m_status(new QLabel(this)) {
  setObjectName("signInPlaceholder");
  setTitle(QStringLiteral("Sign in"));
  m_password->setEchoMode(QLineEdit::Password);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("User name"), m_user);
  form->addRow(kit::localized("PASSWORD"), m_password);
  layout->addLayout(form);
  layout->addWidget(m_button);
  layout->addWidget(m_status);
  layout->addStretch(1);
  layout->addWidget(placeholderNote(
      QStringLiteral("Placeholder: the sign-in screen (account links, errors, forgotten names) comes here."), this));
  if (AppDelegate* app = AppDelegate::sharedInstance()) {
    m_user->setText(QString::fromStdString(app->userName()));
    connect(app, &AppDelegate::modelStateChanged, this, &SignInPlaceholderScreen::onState);
  }
  connect(m_button, &QPushButton::clicked, this, &SignInPlaceholderScreen::signIn);
  connect(m_password, &QLineEdit::returnPressed, this, &SignInPlaceholderScreen::signIn);
}

QString SignInPlaceholderScreen::statusText() const { return m_status->text(); }

void SignInPlaceholderScreen::signIn() {
  const std::string user = m_user->text().trimmed().toStdString(), pass = m_password->text().toStdString();
  if (user.empty() || pass.empty()) {
    m_status->setText(kit::localized("INVALID_CREDENTIALS"));
    return;
  }
  if (AppDelegate* app = AppDelegate::sharedInstance()) {
    app->setUserName(user);
    app->setPassword(pass);
  }
  m_button->setEnabled(false);
  m_status->setText(kit::localized("LOGGING_IN"));
  kit::runInBackground([user, pass] {
    if (boost::shared_ptr<Model> model = Model::existing()) model->login(user, pass);
  });
}

void SignInPlaceholderScreen::onState(int state) {
  if (state == Model::State::Online) {
    m_status->setText(kit::localized("LOGGED_IN"));
    dismiss();
  } else if (state == Model::State::Initial || state == Model::State::Cached) {
    m_button->setEnabled(true);
    boost::shared_ptr<Model> model = Model::existing();
    const std::string why = model ? model->lastError().what() : std::string();
    m_status->setText(why.empty() ? kit::localized("CANNOT_LOGIN_ERROR") : QString::fromStdString(why));
  }
}

PlaceholderListScreen::PlaceholderListScreen(const QString& title, ChooseFolderDelegate* chooser, QWidget* parent)
    : TableWithStatusViewController(parent), m_chooser(chooser) {
  setTitle(title);
  layout()->addWidget(placeholderNote(
      QStringLiteral("Placeholder: the full ") + title.toLower() + " screen comes here.", this));
  connect(this, &TableWithStatusViewController::rowSelected, this, &PlaceholderListScreen::openRow);
}

QStringList PlaceholderListScreen::rowTexts() const {
  QStringList texts;
  for (const auto& row : tableModel()->rows()) texts << row.text;
  return texts;
}

void PlaceholderListScreen::openRow(int row) {
  if (m_loaded) open(row);
}

void PlaceholderListScreen::viewDidAppear() {
  if (m_loaded || m_loading) return;
  m_loading = true;
  setStatusText(kit::localized("REFRESHING_"), true);
  load();
}

void PlaceholderListScreen::showRows(const QStringList& texts, const QStringList& details, const QList<bool>& folders) {
  QVector<kit::TableRow> rows;
  for (int i = 0; i < texts.size(); ++i) {
    kit::TableRow row;
    row.kind = details.value(i).isEmpty() ? kit::CellKind::Basic : kit::CellKind::Subtitle;
    row.text = texts[i];
    row.detail = details.value(i);
    row.disclosure = folders.value(i);
    row.icon = kit::iconForName(texts[i], folders.value(i));
    rows.append(row);
  }
  tableModel()->setRows(rows);
  m_loading = false;
  m_loaded = true;
  setStatusText(QStringLiteral("%1 entries").arg(texts.size()));
}

void PlaceholderListScreen::showError(const QString& text) {
  m_loading = false;
  setStatusText(text);
}

DevicesPlaceholderScreen::DevicesPlaceholderScreen(ChooseFolderDelegate* chooser, QWidget* parent)
    : PlaceholderListScreen(chooser ? kit::localized("CHOOSE_DEVICE") : QStringLiteral("Devices"), chooser, parent) {
  setObjectName("devicesPlaceholder");
  if (chooser && chooser->showCancelButton()) {
    auto* cancel = new QAction(kit::localized("CANCEL"), this);
    connect(cancel, &QAction::triggered, this, [this] { dismiss(); });
    setLeftItem(cancel);
  }
  statusView()->setTarget([this] {
    kit::runInBackground([] {
      if (boost::shared_ptr<Model> model = Model::existing()) model->refreshDevices();
    });
  });
  if (boost::shared_ptr<Model> model = Model::existing()) {
    QPointer<DevicesPlaceholderScreen> guard(this);
    m_devicesChanged = model->devicesChanged.connect([guard](const std::vector<boost::shared_ptr<Device>>&) {
      kit::postToMain(guard, [guard] { guard->load(); });
    });
  }
}

void DevicesPlaceholderScreen::load() {
  boost::shared_ptr<Model> model = Model::existing();
  m_devices = model ? model->devices() : std::vector<boost::shared_ptr<Device>>();
  QStringList texts, details;
  QList<bool> folders;
  for (const auto& device : m_devices) {
    texts << QString::fromStdString(device->name());
    details << (device->isConnected() ? kit::localized("CONNECTED") : kit::localized("DISCONNECTED"));
    folders << true;
  }
  showRows(texts, details, folders);
}

void DevicesPlaceholderScreen::open(int row) {
  if (row < 0 || row >= static_cast<int>(m_devices.size())) return;
  if (kit::NavigationController* nav = navigationController())
    nav->push(new SharesPlaceholderScreen(m_devices[row], m_chooser));
}

SharesPlaceholderScreen::SharesPlaceholderScreen(boost::shared_ptr<Device> device, ChooseFolderDelegate* chooser)
    : PlaceholderListScreen(chooser ? kit::localized("CHOOSE_SHARE") : QStringLiteral("Shares"), chooser),
      m_device(std::move(device)) {
  setObjectName("sharesPlaceholder");
}

void SharesPlaceholderScreen::load() {
  QPointer<SharesPlaceholderScreen> guard(this);
  boost::shared_ptr<Device> device = m_device;
  kit::runInBackground([guard, device] {
    std::string error;
    std::vector<boost::shared_ptr<File>> roots;
    QStringList names;
    try {
      if (!device->isConnected() && !device->connect(true)) throw std::runtime_error("the device cannot be connected");
      if (!device->isConnected())
        throw std::runtime_error(device->connectError().empty() ? "not connected" : device->connectError());
      // Ask for the list and wait for its arrival (or the request's end).
      auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
      auto received = std::make_shared<bool>(false);
      boost::signals2::scoped_connection onReceived = device->sharesReceived.connect(
          [state, received](Device&, const boost::ptr_vector<Share>&) {
            std::lock_guard<std::mutex> lock(state->first);
            *received = true;
            state->second.notify_all();
          });
      { LockedShares ignored = device->shares(true); }
      std::unique_lock<std::mutex> lock(state->first);
      const auto deadline = std::chrono::steady_clock::now() + kListingTimeout;
      while (!*received && std::chrono::steady_clock::now() < deadline) {
        state->second.wait_for(lock, std::chrono::milliseconds(200));
        if (!*received && !device->isRefreshing() && !device->sharesError().empty()) break;
      }
      lock.unlock();
      LockedShares shares = device->shares(false);
      for (const Share& share : *shares) {
        roots.push_back(share.root());
        names << QString::fromStdString(share.name());
      }
      if (!*received && names.isEmpty())
        throw std::runtime_error(device->sharesError().empty() ? "no share list" : device->sharesError());
    } catch (const std::exception& e) {
      error = e.what();
    }
    kit::postToMain(guard, [guard, error, roots, names] {
      if (!error.empty()) return guard->showError(QString::fromStdString(error));
      guard->m_roots = roots;
      guard->showRows(names, {}, QList<bool>(names.size(), true));
    });
  });
}

void SharesPlaceholderScreen::open(int row) {
  if (row < 0 || row >= static_cast<int>(m_roots.size())) return;
  if (kit::NavigationController* nav = navigationController())
    nav->push(makeFolderScreen(m_roots[row], m_chooser));
}

FolderPlaceholderScreen::FolderPlaceholderScreen(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser)
    : PlaceholderListScreen(QStringLiteral("Folder"), chooser), m_folder(std::move(folder)) {
  setObjectName("folderPlaceholder");
  setTitle(QString::fromStdString(m_folder->name().empty() ? m_folder->shareName() : m_folder->name()));
  if (m_chooser) {
    auto* choose = new QAction(QStringLiteral("Choose"), this);
    connect(choose, &QAction::triggered, this,
            [this] { m_chooser->setUrlForBackup(m_folder->url(), this); });
    setRightItem(choose);
  }
}

void FolderPlaceholderScreen::load() {
  QPointer<FolderPlaceholderScreen> guard(this);
  boost::shared_ptr<File> folder = m_folder;
  kit::runInBackground([guard, folder] {
    std::string error;
    FolderListing listing;
    try {
      listing = listFolder(folder, true, kListingTimeout);
    } catch (const std::exception& e) {
      error = e.what();
    }
    kit::postToMain(guard, [guard, error, listing] {
      if (!error.empty()) return guard->showError(QString::fromStdString(error));
      QStringList texts, details;
      QList<bool> folders;
      for (const auto& child : listing.children) {
        texts << QString::fromStdString(child->name());
        details << (child->isFolder() ? QString() : QStringLiteral("%1 bytes").arg(child->size()));
        folders << child->isFolder();
      }
      guard->m_children = listing.children;
      guard->showRows(texts, details, folders);
    });
  });
}

void FolderPlaceholderScreen::open(int row) {
  if (row < 0 || row >= static_cast<int>(m_children.size()) || !m_children[row]->isFolder()) return;
  if (kit::NavigationController* nav = navigationController())
    nav->push(makeFolderScreen(m_children[row], m_chooser));
}

}  // namespace halvio::app
