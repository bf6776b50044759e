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

// The chooser is only kept here, for derived screens to use. Row selection is connected to openRow
// rather than open, so the loaded check comes before any derived class's handling.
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

// Before showRows has run, the data that open() looks up by row may not be there yet, so the
// selection is dropped.
void PlaceholderListScreen::openRow(int row) {
  if (m_loaded) open(row);
}

// Loads once: after showRows, a later appearance keeps the rows. After showError both flags are
// false, so the next appearance calls load() again. An override of load() must therefore end in
// one of these two, or m_loading stays set and blocks further loads.
void PlaceholderListScreen::viewDidAppear() {
  if (m_loaded || m_loading) return;
  m_loading = true;
  setStatusText(kit::localized("REFRESHING_"), true);
  load();
}

// The length of texts sets the number of rows. The other lists may be shorter: value(i) then gives
// an empty detail, hence a Basic cell, or false for a folder.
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

// folder must not be null, since its name is read here. A folder with an empty name is titled with
// its share's name, and without a chooser there is no Choose action.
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
  // The background job holds its own reference to the folder, so it can list it without reading
  // the screen's members, even if the screen is destroyed meanwhile.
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
        // A folder's empty detail makes its row a Basic cell; an empty file still gets "0 bytes"
        // and so a Subtitle cell.
        details << (child->isFolder() ? QString() : QStringLiteral("%1 bytes").arg(child->size()));
        folders << child->isFolder();
      }
      // Stored before showRows sets m_loaded, which lets selections through to open(). The order
      // must match the rows: row 2 opens m_children[2].
      guard->m_children = listing.children;
      guard->showRows(texts, details, folders);
    });
  });
}

// Rows of plain files do nothing. A subfolder's screen gets the same chooser, so a folder at any
// depth can be chosen.
void FolderPlaceholderScreen::open(int row) {
  if (row < 0 || row >= static_cast<int>(m_children.size()) || !m_children[row]->isFolder()) return;
  if (kit::NavigationController* nav = navigationController())
    nav->push(makeFolderScreen(m_children[row], m_chooser));
}

}  // namespace halvio::app
