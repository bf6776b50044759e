// The folder screen against the test bed (cloud double, real smbd with the
// sample share, minidlna over the same files): listing and cells, media
// thumbnails, both sort orders, the offline view, downloads through the
// download screen, the gallery and the player, folders made in
// choose-folder mode, local copies deleted, web links, and actions that
// keep their file while the listing changes. Screenshots for review.
#include "shell/shell_fixture.h"

#include <sys/stat.h>
#include <time.h>
#include <fcntl.h>

#include <boost/filesystem.hpp>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QSpinBox>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/open_file.h"
#include "app/screens/create_folder_view_controller.h"
#include "app/screens/create_web_link_controller.h"
#include "app/screens/download_view_controller.h"
#include "app/screens/file_cell_delegate.h"
#include "app/screens/file_cell_texts.h"
#include "app/screens/gallery_downloads.h"
#include "app/screens/my_movie_player_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/web_link_dialog.h"
#include "media/streaming/streaming_server.h"
#include "app/shell/status_header_view.h"
#include "app/screens/web_link_expiration_controller.h"
#include "doubles/cloud/cloud_service_double.h"
#include "peers/packet_watch.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/share.h"
#include "model/transfer_manager.h"

namespace halvio::test {
namespace {

using halvio::app::RemoteFilesViewController;
namespace fs = boost::filesystem;

// Receives mailto: addresses instead of a mail program.
class MailCatcher : public QObject {
  Q_OBJECT
 public slots:
  void handle(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

class RecordingChooser : public halvio::app::ChooseFolderDelegate {
 public:
  bool showCancelButton() const override { return true; }
  bool forFileSharing() const override { return true; }
  void setUrlForBackup(const std::string& url, halvio::kit::Screen*) override { chosen.push_back(url); }
  std::vector<std::string> chosen;
};

// Sets a file's modification time (UTC seconds and milliseconds).
void setWriteTime(const std::string& path, int year, int month, int day, int hour, int ms = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = timegm(&t);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms) * 1000000L;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class RemoteFiles : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    LocalBed::Options options;  // the 24 MiB file to download
    bed = std::make_unique<LocalBed>(options);
    bed->start();
    CloudSettings cloud = Model::cloudSettings();
    cloud.baseUrl = bed->cloudUrl();
    cloud.caFile = bed->caFile();
    Model::setCloudSettings(cloud);
    storeCredentials();
    launch();
    ASSERT_TRUE(stateBecomes(Model::State::Online));
    ASSERT_TRUE(processUntil([] { return !Model::instance()->devices().empty(); }, 10000));
    device = Model::instance()->devices().front();
    ASSERT_TRUE(device->connect(true) || device->isConnected());
    ASSERT_TRUE(device->isConnected()) << device->connectError();
    { LockedShares ignored = device->shares(true); }
    ASSERT_TRUE(processUntil([&] { return device->lockShare(bed->options().share).second != nullptr; }, 15000));
    shareRoot = device->lockShare(bed->options().share)->root();
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(480, 640);
    halvio::kit::setFileOpenerForTests([this](const QString& path) {
      opened << path;
      return true;
    });
  }

  void TearDown() override {
    host.reset();
    halvio::kit::setFileOpenerForTests({});
    RemoteFilesViewController::setShareFolderChooserForTests({});
    TransferManager::instance().cancelAll();
    TransferManager::instance().waitUntilIdle(std::chrono::seconds(20));
    ShellFixture::TearDown();
  }

  std::string local(const std::string& path) const { return bed->sharePath() + "/" + path; }

  // The folder screen of the share's root, on screen in a navigation stack,
  // once its live listing is there.
  RemoteFilesViewController* showRoot(halvio::app::ChooseFolderDelegate* chooser = nullptr) {
    auto* screen = new RemoteFilesViewController(shareRoot, chooser);
    nav = new halvio::kit::NavigationController(screen);
    host->setRoot(nav);
    host->show();
    host->notifyShown();
    EXPECT_TRUE(processUntil([&] { return screen->liveListings() > 0; }, 15000));
    return screen;
  }

  int rowOf(RemoteFilesViewController* screen, const QString& name) {
    for (int row = 0; row < screen->rowCount(); ++row)
      if (screen->rowView(row).name == name) return row;
    ADD_FAILURE() << "no row " << name.toStdString();
    return -1;
  }

  QStringList names(RemoteFilesViewController* screen) {
    QStringList out;
    for (int row = 0; row < screen->rowCount(); ++row) out << screen->rowView(row).name;
    return out;
  }

  // Taps the folder and waits for the next screen's live listing.
  RemoteFilesViewController* enter(RemoteFilesViewController* screen, const QString& name) {
    screen->selectRow(rowOf(screen, name));
    auto* child = qobject_cast<RemoteFilesViewController*>(nav->topScreen());
    EXPECT_NE(child, screen);
    if (!child || child == screen) return nullptr;
    EXPECT_TRUE(processUntil([&] { return child->liveListings() > 0; }, 15000)) << name.toStdString();
    return child;
  }

  // Leaves the folder on screen (root's child), stops the device and opens
  // the folder name of root again: the screen, once its stored listing is
  // there (its live listing fails); null when none came.
  RemoteFilesViewController* reopenStopped(RemoteFilesViewController* root, const QString& name) {
    nav->pop();
    processFor(50);
    bed->stopDevice();
    root->selectRow(rowOf(root, name));
    auto* again = qobject_cast<RemoteFilesViewController*>(nav->topScreen());
    EXPECT_NE(again, root);
    if (!again || again == root) return nullptr;
    EXPECT_TRUE(processUntil([&] { return again->hasListing(); }, 5000));
    return again->hasListing() ? again : nullptr;
  }

  // The dialog shown now (an alert or an action sheet).
  QDialog* shownDialog() {
    for (QDialog* dialog : host->findChildren<QDialog*>())
      if (dialog->isVisible()) return dialog;
    return nullptr;
  }

  bool press(const QString& text) {
    QDialog* dialog = shownDialog();
    if (!dialog) return false;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      if (button->text() == text) {
        button->click();
        processFor(20);
        return true;
      }
    return false;
  }

  QString shownMessage() {
    QDialog* dialog = shownDialog();
    QLabel* label = dialog ? dialog->findChild<QLabel*>("alertMessage") : nullptr;
    return label ? label->text() : QString();
  }

  boost::shared_ptr<Device> device;
  boost::shared_ptr<File> shareRoot;
  std::unique_ptr<halvio::kit::ModalHost> host;
  halvio::kit::NavigationController* nav = nullptr;
  QStringList opened;
};

TEST_F(RemoteFiles, ListsFoldersFirstWithTheCellsTextsThumbnailsAndBothSortOrders) {
  if (IsSkipped()) return;
  const std::string holiday = "Holiday 2024/";
  setWriteTime(local(holiday + "beach.jpg"), 2024, 3, 1, 9);
  setWriteTime(local(holiday + "sunset.jpg"), 2024, 3, 2, 9);
  setWriteTime(local(holiday + "hills.jpg"), 2024, 3, 3, 9);
  setWriteTime(local(holiday + "waves.wav"), 2024, 3, 4, 9, 250);
  setWriteTime(local(holiday + "plan.txt"), 2024, 1, 5, 13);
  setWriteTime(local(holiday + "Day trips"), 2024, 3, 6, 9);

  RemoteFilesViewController* root = showRoot();
  EXPECT_EQ(root->title(), "Public");
  EXPECT_EQ(names(root), (QStringList{"Archive", "Documents", "Holiday 2024", "Music"}));
  EXPECT_TRUE(root->rowView(0).folder);
  RemoteFilesViewController* screen = enter(root, "Holiday 2024");
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(nav->barTitle(), "Holiday 2024");
  EXPECT_EQ(names(screen), (QStringList{"Day trips", "beach.jpg", "hills.jpg", "plan.txt", "sunset.jpg", "waves.wav"}));
  EXPECT_EQ(screen->statusText(), "Connected (local network)");

  const RemoteFilesViewController::RowView plan = screen->rowView(rowOf(screen, "plan.txt"));
  EXPECT_FALSE(plan.folder);
  EXPECT_EQ(plan.size, "28 bytes");
  // The write time in the user's zone and locale (FileDateText has the zones).
  const auto shortLocal = [](int month, int day, int hour) {
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(timegm(&t)), QLocale::ShortFormat);
  };
  EXPECT_EQ(plan.date, shortLocal(1, 5, 13));
  EXPECT_FALSE(plan.cached);
  EXPECT_FALSE(plan.grey);
  EXPECT_TRUE(plan.thumbnailUrl.isEmpty()) << "no media-server picture for a text";
  EXPECT_EQ(screen->rowView(rowOf(screen, "waves.wav")).date, shortLocal(3, 4, 9));

  // The pictures' thumbnails come from minidlna, each fetched once.
  ASSERT_TRUE(processUntil(
      [&] {
        for (const char* name : {"beach.jpg", "hills.jpg", "sunset.jpg"})
          if (!screen->rowView(rowOf(screen, name)).showsThumbnail) return false;
        return true;
      },
      15000));
  EXPECT_TRUE(screen->rowView(rowOf(screen, "beach.jpg")).thumbnailUrl.contains(":8200/"))
      << screen->rowView(rowOf(screen, "beach.jpg")).thumbnailUrl.toStdString();
  screen->updateDLNA();
  processFor(200);
  EXPECT_EQ(screen->thumbnailsFetched(), 3);
  saveScreenshot(host.get(), "folder-holiday-by-name");

  // By date, newest first, folders and files mixed; then back by name.
  ASSERT_TRUE(delegate);
  screen->sortItem()->trigger();
  ASSERT_TRUE(press("Sort by date"));
  // Sorted with the rows on a worker, then shown.
  ASSERT_TRUE(processUntil([&] { return !screen->rowsBuilding(); }, 10000));
  EXPECT_EQ(names(screen), (QStringList{"Day trips", "waves.wav", "hills.jpg", "sunset.jpg", "beach.jpg", "plan.txt"}));
  saveScreenshot(host.get(), "folder-holiday-by-date");
  // The order is the application's: the screen below sorts by date when it comes back.
  nav->pop();
  ASSERT_TRUE(processUntil([&] { return !root->rowsBuilding(); }, 10000));
  for (std::size_t i = 1; i < root->files().size(); ++i)
    EXPECT_GE(halvio::app::writeTimeKey(root->files()[i - 1]->written()),
              halvio::app::writeTimeKey(root->files()[i]->written()));
  root->sortItem()->trigger();
  ASSERT_TRUE(press("Sort by name"));
  ASSERT_TRUE(processUntil([&] { return !root->rowsBuilding(); }, 10000));
  EXPECT_EQ(names(root), (QStringList{"Archive", "Documents", "Holiday 2024", "Music"}));
  EXPECT_FALSE(delegate->sortFilesByDate());
}

// A change of one file (its download starting and ending) changes its row
// only: no reset of the table, the selection stays.
// A media server that freezes after the connect found it costs only the
// pairing: the SMB rows come at once, the thumbnails when it answers again;
// one a pairing found silent is left alone by the next folders within its
// back-off (nothing is sent to it). Before, every folder showed
// "Refreshing..." with no rows for the media server's whole limit (15 s).
TEST_F(RemoteFiles, AFrozenMediaServerCostsOnlyThePairing) {
  ASSERT_EQ(device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            Device::MediaServer::Found);
  bed->freezeMedia();
  auto* screen = new RemoteFilesViewController(shareRoot, nullptr);
  nav = new halvio::kit::NavigationController(screen);
  host->setRoot(nav);
  host->show();
  host->notifyShown();
  // Well within the media server's limit: the rows do not wait for it.
  ASSERT_TRUE(processUntil([&] { return screen->liveListings() > 0 && !screen->rowsBuilding(); }, 8000));
  EXPECT_GT(screen->rowCount(), 0);
  EXPECT_EQ(screen->pairedListings(), 0);
  bed->thawMedia();
  ASSERT_TRUE(processUntil([&] { return screen->pairedListings() == 1; }, 20000)) << "the items after the rows";
  EXPECT_EQ(device->mediaServer(), Device::MediaServer::Found);

  // Frozen again: the next listing's pairing uses its whole budget, and
  // the server is left alone from then on.
  bed->freezeMedia();
  screen->refresh();
  ASSERT_TRUE(processUntil([&] { return screen->liveListings() == 2 && !screen->rowsBuilding(); }, 8000));
  ASSERT_TRUE(processUntil([&] { return device->mediaServer() == Device::MediaServer::NotAnswering; }, 30000));
  PacketWatch toMediaServer(8200);
  RemoteFilesViewController* holiday = enter(screen, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  EXPECT_EQ(holiday->pairedListings(), 0);
  EXPECT_EQ(holiday->file()->pairingError(), device->mediaServerProblem());
  // Whatever the listing queued on the media server's queue has run by now.
  auto drained = std::make_shared<std::atomic<bool>>(false);
  device->impl().m_mediaQueue->addTask([drained] { *drained = true; }, "test marker", 0);
  ASSERT_TRUE(processUntil([&] { return drained->load(); }, 30000));
  EXPECT_EQ(toMediaServer.packetsSince(), 0) << "the silent server was asked again within its back-off";
  bed->thawMedia();
}

TEST_F(RemoteFiles, ADownloadChangesOnlyTheRowOfItsFile) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* screen = enter(root, "Holiday 2024");
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(processUntil(
      [&] {
        for (const char* name : {"beach.jpg", "hills.jpg", "sunset.jpg"})
          if (!screen->rowView(rowOf(screen, name)).showsThumbnail) return false;
        return !screen->rowsBuilding();
      },
      15000));
  const int plan = rowOf(screen, "plan.txt");
  ASSERT_FALSE(screen->rowView(plan).cached);
  screen->tableView()->setCurrentIndex(screen->tableModel()->index(0));
  int resets = 0;
  std::set<int> changed;
  QObject::connect(screen->tableModel(), &QAbstractItemModel::modelReset, screen, [&] { ++resets; });
  QObject::connect(screen->tableModel(), &QAbstractItemModel::dataChanged, screen,
                   [&](const QModelIndex& first, const QModelIndex& last) {
                     for (int row = first.row(); row <= last.row(); ++row) changed.insert(row);
                   });
  ASSERT_TRUE(TransferManager::instance().download(screen->files()[static_cast<std::size_t>(plan)]->url()));
  ASSERT_TRUE(processUntil([&] { return screen->rowView(plan).cached; }, 15000));
  processFor(50);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(changed, std::set<int>{plan});
  EXPECT_EQ(screen->tableView()->currentIndex().row(), 0);
  EXPECT_TRUE(screen->tableView()->uniformItemSizes()) << "every row has one height";

  // "Empty the cache" in the settings: the open screen drops the mark at once.
  const std::uint64_t freed = delegate->clearCache();
  EXPECT_GT(freed, 0u);
  EXPECT_FALSE(screen->files()[static_cast<std::size_t>(plan)]->isDownloaded());
  EXPECT_FALSE(screen->rowView(plan).cached);
}

// The highlighted file keeps the highlight (and Return) through a new order
// and a new listing that moves it to another row.
TEST_F(RemoteFiles, TheSelectionFollowsItsFileThroughASortAndARefresh) {
  if (IsSkipped()) return;
  setWriteTime(local("Documents/readme.txt"), 2023, 1, 1, 9);
  setWriteTime(local("Documents/Old"), 2024, 1, 1, 9);
  setWriteTime(local("Documents/report with spaces.txt"), 2025, 1, 1, 9);
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  ASSERT_EQ(names(docs), (QStringList{"Old", "readme.txt", "report with spaces.txt"}));
  QListView* table = docs->tableView();
  table->selectionModel()->setCurrentIndex(docs->tableModel()->index(1), QItemSelectionModel::ClearAndSelect);
  auto highlighted = [&] {
    const QModelIndex current = table->currentIndex();
    return current.isValid() && table->selectionModel()->isSelected(current)
               ? docs->rowView(current.row()).name
               : QString();
  };
  ASSERT_EQ(highlighted(), "readme.txt");

  docs->sortItem()->trigger();
  ASSERT_TRUE(press("Sort by date"));
  ASSERT_TRUE(processUntil([&] { return !docs->rowsBuilding(); }, 10000));
  ASSERT_EQ(names(docs), (QStringList{"report with spaces.txt", "Old", "readme.txt"}));
  EXPECT_EQ(highlighted(), "readme.txt");

  // A new file comes before it; the refresh lists new Files of the same names.
  writeFile(local("Documents/new notes.txt"), "new\n");
  const int listed = docs->liveListings();
  docs->refresh();
  ASSERT_TRUE(processUntil([&] { return docs->liveListings() > listed && !docs->rowsBuilding(); }, 15000));
  ASSERT_EQ(names(docs), (QStringList{"new notes.txt", "report with spaces.txt", "Old", "readme.txt"}));
  EXPECT_EQ(highlighted(), "readme.txt");
  docs->sortItem()->trigger();
  ASSERT_TRUE(press("Sort by name"));
  ASSERT_TRUE(processUntil([&] { return !docs->rowsBuilding(); }, 10000));
  EXPECT_EQ(highlighted(), "readme.txt");
  // Return chooses it.
  int chosen = -1;
  QObject::connect(docs, &halvio::app::TableWithStatusViewController::rowSelected, docs,
                   [&](int row) { chosen = row; });
  QTest::keyClick(table, Qt::Key_Return);
  ASSERT_GE(chosen, 0);
  EXPECT_EQ(docs->rowView(chosen).name, "readme.txt");
}

// The device's SMB server stops under an open folder and the device turns
// not connected: its cause stays in the status header; once the server is
// back, F5, Ctrl+R and a pull each connect the device and list the folder
// where it is.
TEST_F(RemoteFiles, ARefreshConnectsTheDeviceAndListsAndTheCauseStaysMeanwhile) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  docs->statusView()->setAutoHideDelay(100);
  bed->stopDevice();
  { LockedShares asked = device->shares(true); }  // another screen asks the device
  ASSERT_TRUE(processUntil([&] { return docs->statusText().contains("not reachable"); }, 30000))
      << docs->statusText().toStdString();
  EXPECT_EQ(docs->statusText(), "Home NAS is not reachable: connection refused");
  processFor(1000);
  EXPECT_TRUE(docs->statusView()->stays());
  EXPECT_EQ(docs->tableView()->topInset(), halvio::app::StatusHeaderView::kShownInset) << "the cause stays shown";
  EXPECT_TRUE(docs->rowView(rowOf(docs, "readme.txt")).grey);
  saveScreenshot(host.get(), "folder-cause-stays");

  bed->startSmbd();
  QApplication::setActiveWindow(host.get());
  docs->tableView()->setFocus();
  struct Refresh {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Refresh> refreshes{
      {"F5", [&] { QTest::keyClick(docs->tableView(), Qt::Key_F5); }},
      {"Ctrl+R", [&] { QTest::keyClick(docs->tableView(), Qt::Key_R, Qt::ControlModifier); }},
      {"pull", [&] { docs->statusView()->scrollViewDidEndDragging(docs->tableView(), -60); }},
  };
  for (const Refresh& refresh : refreshes) {
    SCOPED_TRACE(refresh.name);
    if (device->isConnected()) device->disconnect(true);
    ASSERT_TRUE(processUntil([&] { return !device->isConnected() && !docs->statusText().isEmpty(); }, 10000));
    const int listed = docs->liveListings();
    refresh.act();
    ASSERT_TRUE(processUntil([&] { return docs->liveListings() > listed; }, 30000)) << docs->statusText().toStdString();
    EXPECT_TRUE(device->isConnected());
    ASSERT_TRUE(processUntil([&] { return !docs->rowView(rowOf(docs, "readme.txt")).grey; }, 10000));
    EXPECT_TRUE(processUntil([&] { return docs->statusText() == "Connected (local network)"; }, 10000))
        << docs->statusText().toStdString();
  }
  EXPECT_EQ(shownDialog(), nullptr) << "no failure on the way";
}

// The device's SMB server stops while it reads as connected, and F5 lists
// the folder: the refusal's cause shows as soon as the listing fails, in the
// header and in the alert; while the device connects again (held at a gate
// here, as a device reached through the peer network takes long) the
// indicator turns beside "Connecting..." with that cause readable under it,
// and once the connect fails the cause stands alone, without the indicator.
TEST_F(RemoteFiles, ARefusedRefreshShowsItsCauseAtOnceAndTheConnectAfterItTurnsBesideIt) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  ASSERT_TRUE(processUntil([&] { return !docs->refreshing() && !docs->rowsBuilding(); }, 10000));
  struct Shown {
    QString text;
    bool progress;
    int deviceState;
  };
  std::vector<Shown> shown;
  QObject::connect(docs->statusView(), &halvio::app::StatusHeaderView::statusSet, docs,
                   [&](const QString& text, bool progress) { shown.push_back({text, progress, device->state()}); });
  std::optional<ConnectGate> gate(std::in_place);
  bed->stopDevice();
  ASSERT_TRUE(device->isConnected()) << "the device does not know yet";
  QApplication::setActiveWindow(host.get());
  docs->tableView()->setFocus();
  QTest::keyClick(docs->tableView(), Qt::Key_F5);
  ASSERT_TRUE(processUntil([&] { return docs->alert() != nullptr; }, 30000));
  const QString alertText = docs->alert()->findChild<QLabel*>("alertMessage")->text();
  EXPECT_TRUE(alertText.startsWith("Home NAS")) << alertText.toStdString();
  // The device connects again: the screen hears of it while it waits.
  if (!gate->waitForConnect(0)) {
    ASSERT_TRUE(processUntil([&] { return device->state() == Device::Disconnected; }, 30000));
    device->connect(false);
  }
  ASSERT_TRUE(gate->waitForConnect(10000));
  ASSERT_TRUE(processUntil(
      [&] { return !shown.empty() && shown.back().deviceState == Device::Connecting; }, 10000));
  gate->release();
  ASSERT_TRUE(processUntil(
      [&] { return device->state() == Device::Disconnected && !device->isRefreshing() && !docs->rowsBuilding(); },
      30000));
  processFor(50);
  std::size_t cause = shown.size();
  std::string seen;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    seen += shown[i].text.toStdString() + (shown[i].progress ? " [turning]" : "") + " | ";
    if (cause == shown.size() && shown[i].text.startsWith("Home NAS")) cause = i;
  }
  ASSERT_LT(cause, shown.size()) << seen;
  bool connectingShown = false;
  for (std::size_t i = cause; i < shown.size(); ++i) {
    if (shown[i].deviceState == Device::Connecting) {
      connectingShown = true;
      EXPECT_TRUE(shown[i].text.startsWith("Connecting...\nLast try: Home NAS")) << i << ": " << seen;
      EXPECT_TRUE(shown[i].progress) << i << ": " << seen;
    } else {
      EXPECT_TRUE(shown[i].text.startsWith("Home NAS")) << i << ": " << seen;
      EXPECT_FALSE(shown[i].progress) << i << ": " << seen;
    }
  }
  EXPECT_TRUE(connectingShown) << seen;
  EXPECT_TRUE(docs->statusView()->stays());
  EXPECT_FALSE(docs->statusView()->refreshing());
  saveScreenshot(host.get(), "folder-refused-refresh");

  // The server is back: F5 connects, then lists, each with the indicator
  // turning beside the last cause shown, until the listing comes. (The
  // connect, held at a gate until the screen has shown it, then works.)
  gate.reset();
  bed->startSmbd();
  gate.emplace(true);
  shown.clear();
  const QString lastCause = docs->statusText();
  const int listed = docs->liveListings();
  QApplication::setActiveWindow(host.get());
  docs->tableView()->setFocus();
  QTest::keyClick(docs->tableView(), Qt::Key_F5);
  ASSERT_TRUE(gate->waitForConnect(10000));
  ASSERT_TRUE(processUntil(
      [&] { return !shown.empty() && shown.back().deviceState == Device::Connecting; }, 10000));
  gate->release();
  ASSERT_TRUE(processUntil([&] { return docs->liveListings() > listed && !docs->rowsBuilding(); }, 30000));
  seen.clear();
  bool connectingShown2 = false, refreshingShown = false;
  for (const Shown& s : shown) {
    seen += s.text.toStdString() + (s.progress ? " [turning]" : "") + " | ";
    if (s.text == "Connecting...\nLast try: " + lastCause && s.progress) connectingShown2 = true;
    if (s.text.startsWith("Refreshing...\nLast try: Home NAS") && s.progress) refreshingShown = true;
  }
  EXPECT_TRUE(connectingShown2) << seen;
  EXPECT_TRUE(refreshingShown) << seen;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().text, "Connected (local network)") << seen;
}

TEST_F(RemoteFiles, ShowsTheOfflineViewOfAFolderOnceTheDeviceHasStopped) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  const QStringList live = names(docs);
  EXPECT_EQ(live, (QStringList{"Old", "readme.txt", "report with spaces.txt"}));
  // Back in: the catalogue's listing first; the live one fails and the rows stay.
  RemoteFilesViewController* again = reopenStopped(root, "Documents");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(names(again), live);
  ASSERT_TRUE(processUntil([&] { return !again->refreshing() && again->statusText() != "Refreshing..."; }, 30000));
  EXPECT_EQ(names(again), live) << "a failed live listing keeps the rows";
  EXPECT_EQ(again->liveListings(), 0);
  saveScreenshot(host.get(), "folder-offline");
  // The failure is shown; closing it keeps the folder, its rows grey and the
  // cause above them.
  ASSERT_TRUE(processUntil([&] { return shownDialog() != nullptr; }, 5000));
  const QString failure = shownMessage();
  EXPECT_FALSE(failure.isEmpty());
  // The device that stopped answering is marked not connected (the screen
  // shows either the failure or that state).
  EXPECT_TRUE(processUntil(
      [&] {
        for (const auto& each : Model::existing()->devices())
          if (each->state() == Device::Connected) return false;
        return true;
      },
      5000));
  ASSERT_TRUE(press("OK"));
  EXPECT_EQ(nav->topScreen(), again) << "the folder stays";
  EXPECT_EQ(names(again), live);
  EXPECT_TRUE(processUntil([&] { return again->rowView(rowOf(again, "readme.txt")).grey; }, 10000));
  EXPECT_TRUE(again->statusView()->stays());
  EXPECT_TRUE(again->statusText().startsWith("Home NAS")) << again->statusText().toStdString();
  saveScreenshot(host.get(), "folder-failed-refresh-stays");

  // The device back, F5 on the folder: it comes back to life, black.
  QApplication::setActiveWindow(host.get());
  again->tableView()->setFocus();
  bed->startSmbd();
  const int listed = again->liveListings();
  QTest::keyClick(again->tableView(), Qt::Key_F5);
  ASSERT_TRUE(processUntil([&] { return again->liveListings() > listed; }, 30000)) << again->statusText().toStdString();
  EXPECT_TRUE(processUntil([&] { return !again->rowView(rowOf(again, "readme.txt")).grey; }, 10000));
  EXPECT_FALSE(again->statusView()->stays());
}

// Offline, a folder's pictures show the thumbnails the cache kept from its
// live listing, without a fetch; a picture whose thumbnail the cache dropped
// shows its type icon.
TEST_F(RemoteFiles, TheOfflineViewShowsTheThumbnailsTheCacheKept) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  const QStringList pictures{"beach.jpg", "hills.jpg", "sunset.jpg"};
  ASSERT_TRUE(processUntil(
      [&] {
        for (const QString& name : pictures)
          if (!holiday->rowView(rowOf(holiday, name)).showsThumbnail) return false;
        return true;
      },
      15000));
  // The cache lets one go (as its room makes it).
  const std::string dropped = FileCache::thumbnailUrl(
      device->id(), holiday->rowView(rowOf(holiday, "hills.jpg")).thumbnailUrl.toStdString());
  ASSERT_TRUE(FileCache::instance().contains(dropped.c_str()));
  FileCache::instance().remove(dropped.c_str());
  RemoteFilesViewController* again = reopenStopped(root, "Holiday 2024");
  ASSERT_NE(again, nullptr);
  // The rows of the stored listing, and again once the live one failed.
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "after the failed live listing" : "the stored listing");
    if (failed) {
      ASSERT_TRUE(processUntil(
          [&] { return !again->refreshing() && again->statusText() != "Refreshing..."; }, 30000));
    }
    EXPECT_EQ(again->liveListings(), 0);
    EXPECT_TRUE(again->rowView(rowOf(again, "beach.jpg")).showsThumbnail);
    EXPECT_TRUE(again->rowView(rowOf(again, "sunset.jpg")).showsThumbnail);
    EXPECT_FALSE(again->rowView(rowOf(again, "hills.jpg")).showsThumbnail);
    EXPECT_FALSE(again->rowView(rowOf(again, "plan.txt")).showsThumbnail);
    EXPECT_EQ(again->thumbnailsFetched(), 0);
    if (!failed) saveScreenshot(host.get(), "folder-offline-thumbnails");
  }
}

// A folder opened while its device connects again after a failure (the
// shares screen below asked for it) shows the device's last cause under
// "Connecting...", as the devices row does, though the screen itself has
// shown no failure yet.
TEST_F(RemoteFiles, AFolderOpenedWhileItsDeviceConnectsAgainShowsTheLastCause) {
  if (IsSkipped()) return;
  showRoot();
  ASSERT_TRUE(device->disconnect(true));
  {
    ConnectGate failing;  // the connect fails: the device records why
    ASSERT_TRUE(device->connect(false));
    ASSERT_TRUE(failing.waitForConnect(10000));
    failing.release();
    ASSERT_TRUE(processUntil([&] { return device->state() == Device::Disconnected; }, 10000));
  }
  ASSERT_FALSE(device->connectError().empty());
  ConnectGate gate(true);
  ASSERT_TRUE(device->connect(false));
  ASSERT_TRUE(gate.waitForConnect(10000));
  auto* again = new RemoteFilesViewController(shareRoot, nullptr);
  nav->push(again);
  ASSERT_TRUE(processUntil([&] { return again->statusText().startsWith("Connecting..."); }, 10000))
      << again->statusText().toStdString();
  EXPECT_TRUE(again->statusText().startsWith("Connecting...\nLast try: Home NAS")) << again->statusText().toStdString();
  gate.release();
  EXPECT_TRUE(processUntil([&] { return again->liveListings() > 0; }, 30000)) << again->statusText().toStdString();
}

// A folder opened while its device's last connect failed tries again by
// itself, as F5 would: one connect, then the live listing, with nothing to
// press; the cause stands beside the wait meanwhile, never alone with no
// rows.
TEST_F(RemoteFiles, AFolderOpenedAfterAFailedConnectConnectsAgainAndLists) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  const QStringList live = names(root);
  ASSERT_TRUE(device->disconnect(true));
  {
    ConnectFailure failing("Home NAS cannot be reached: it does not answer (refused by the test)");
    device->connect(true);
  }
  ASSERT_FALSE(device->isConnected());
  ASSERT_FALSE(device->connectError().empty());
  ConnectGate gate(true);  // the next connect waits, then connects
  auto* again = new RemoteFilesViewController(shareRoot, nullptr);
  nav->push(again);
  ASSERT_TRUE(gate.waitForConnect(10000)) << "opening the folder did not connect the device";
  ASSERT_TRUE(processUntil([&] { return again->statusText().startsWith("Connecting..."); }, 10000))
      << again->statusText().toStdString();
  EXPECT_TRUE(again->statusText().contains("refused by the test")) << again->statusText().toStdString();
  saveScreenshot(host.get(), "folder-opened-after-failure-connecting");
  gate.release();
  ASSERT_TRUE(processUntil([&] { return again->liveListings() > 0; }, 30000)) << again->statusText().toStdString();
  EXPECT_TRUE(device->isConnected());
  EXPECT_EQ(names(again), live);
}

// A folder opened from its stored listing while the device is not connected
// yet (a restart: the shares screen below is still connecting it) gets its
// live listing once the device connects, without a refresh by hand.
TEST_F(RemoteFiles, AStoredListingShownBeforeTheConnectIsFollowedByTheLiveOne) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  const QStringList live = names(root);
  ASSERT_TRUE(device->disconnect(true));
  ASSERT_FALSE(device->isConnected());
  auto* again = new RemoteFilesViewController(shareRoot, nullptr);
  nav->push(again);
  ASSERT_TRUE(processUntil([&] { return again->hasListing(); }, 5000));
  EXPECT_EQ(names(again), live);
  EXPECT_EQ(again->liveListings(), 0);
  ASSERT_TRUE(device->connect(true));
  ASSERT_TRUE(device->isConnected()) << device->connectError();
  EXPECT_TRUE(processUntil([&] { return again->liveListings() > 0; }, 15000)) << again->statusText().toStdString();
  EXPECT_EQ(names(again), live);
}

// The device stops while a folder of it is open: the failure is told with the
// device's name and cause (not a general "try again"), the device turns not
// connected, and a tap on a file without a local copy says why it cannot open.
TEST_F(RemoteFiles, ADeviceStoppedDuringUseShowsItsNameAndCauseAndTurnsNotConnected) {
  if (IsSkipped()) return;
  const std::string cause = "the device did not answer (connection refused)";
  const QString problem = QStringLiteral("Home NAS: ") + QString::fromStdString(cause);
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  bed->stopDevice();
  ConnectFailure failure(cause);
  docs->refresh();
  ASSERT_TRUE(processUntil([&] { return !docs->refreshing(); }, 30000));
  // As the core does once a connection to the device failed: it is marked
  // not connected, with the cause.
  device->disconnect(true);
  device->connect(true);
  ASSERT_FALSE(device->isConnected());
  ASSERT_EQ(device->connectError(), cause);
  ASSERT_TRUE(processUntil([&] { return docs->statusText() == problem; }, 10000)) << docs->statusText().toStdString();
  ASSERT_TRUE(processUntil([&] { return shownMessage() == problem; }, 10000)) << shownMessage().toStdString();
  // The rows are built again off the GUI thread, grey.
  EXPECT_TRUE(processUntil([&] { return docs->rowView(rowOf(docs, "readme.txt")).grey; }, 10000));
  saveScreenshot(host.get(), "folder-device-stopped");
  ASSERT_TRUE(press("OK"));
  ASSERT_EQ(nav->topScreen(), docs) << "the folder stays";
  nav->pop();
  processFor(20);

  // Back in: the offline listing; a tap on a file with no copy here says why.
  root->selectRow(rowOf(root, "Documents"));
  auto* again = qobject_cast<RemoteFilesViewController*>(nav->topScreen());
  ASSERT_NE(again, root);
  ASSERT_TRUE(processUntil([&] { return again->hasListing() && again->rowCount() > 0; }, 5000));
  // Opening it tried the device again (it fails the same way): its cause,
  // once that try has ended.
  EXPECT_TRUE(processUntil([&] { return again->statusText() == problem; }, 10000)) << again->statusText().toStdString();
  again->selectRow(rowOf(again, "readme.txt"));
  ASSERT_NE(again->message(), nullptr) << "a failed tap is shown";
  EXPECT_EQ(shownMessage(), "\"readme.txt\" has no copy on this computer.\n" + problem);
  saveScreenshot(host.get(), "folder-tap-without-device");
  ASSERT_TRUE(press("OK"));
  EXPECT_EQ(nav->topScreen(), again) << "the folder stays";
}

TEST_F(RemoteFiles, AnEmptyFolderShowsOneEmptyRowOnceListed) {
  if (IsSkipped()) return;
  fs::create_directories(local("Documents/Empty"));
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  RemoteFilesViewController* empty = enter(docs, "Empty");
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->rowCount(), 1);
  EXPECT_TRUE(empty->rowView(0).emptyFolderRow);
  EXPECT_EQ(empty->rowView(0).name, "This folder is empty");
  EXPECT_TRUE(empty->files().empty());
  empty->selectRow(0);
  EXPECT_EQ(nav->topScreen(), empty) << "the empty row opens nothing";
  // While it is listed again, no row at all.
  empty->refresh();
  EXPECT_TRUE(empty->refreshing());
  EXPECT_EQ(empty->rowCount(), 0);
  ASSERT_TRUE(processUntil([&] { return empty->liveListings() > 1; }, 15000));
  EXPECT_EQ(empty->rowCount(), 1);

  // The device goes: the status says so and the names turn grey; back, black again.
  nav->pop();
  processFor(50);
  EXPECT_FALSE(docs->rowView(rowOf(docs, "readme.txt")).grey);
  ASSERT_TRUE(device->disconnect(true));
  ASSERT_TRUE(processUntil([&] { return docs->statusText() == "Not connected"; }, 10000)) << docs->statusText().toStdString();
  // The rows are built again on a worker, then shown.
  ASSERT_TRUE(processUntil([&] { return !docs->rowsBuilding(); }, 10000));
  EXPECT_TRUE(docs->rowView(rowOf(docs, "readme.txt")).grey);
  EXPECT_TRUE(docs->rowView(rowOf(docs, "Old")).grey);
  const int listings = docs->liveListings();
  saveScreenshot(host.get(), "folder-disconnected");
  // A refresh connects the device, as opening it does, and lists.
  docs->refresh();
  ASSERT_TRUE(processUntil([&] { return docs->liveListings() > listings; }, 15000));
  EXPECT_TRUE(device->isConnected());
  ASSERT_TRUE(processUntil([&] { return !docs->rowView(rowOf(docs, "readme.txt")).grey; }, 10000));
}

// A launcher, installer or script from the device is never handed to the
// desktop, and never without a question; a kind the application does not
// know is opened only when the user says so.
TEST_F(RemoteFiles, LaunchersAndScriptsAreNeverOpenedAndUnknownKindsOnlyWhenTheUserSaysSo) {
  if (IsSkipped()) return;
  fs::create_directories(local("Downloads"));
  writeFile(local("Downloads/start.desktop"), "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/owned'\n");
  writeFile(local("Downloads/setup.sh"), "#!/bin/sh\ntouch /tmp/owned\n");
  writeFile(local("Downloads/app.jnlp"), "<jnlp><application-desc/></jnlp>\n");
  writeFile(local("Downloads/data.xyz"), "some data\n");
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* folder = enter(root, "Downloads");
  ASSERT_NE(folder, nullptr);
  // Tapped: downloaded through the download screen, then judged.
  const auto tap = [&](const QString& name) {
    folder->selectRow(rowOf(folder, name));
    EXPECT_TRUE(processUntil([&] { return nav->topScreen() == folder && folder->message(); }, 30000))
        << name.toStdString();
  };
  const struct {
    const char* name;
    const char* type;
  } launchers[] = {{"start.desktop", "application/x-desktop"},
                   {"setup.sh", "application/x-shellscript"},
                   {"app.jnlp", "application/x-java-jnlp-file"}};
  for (const auto& launcher : launchers) {
    tap(launcher.name);
    const QString text = shownMessage();
    EXPECT_TRUE(text.contains(QStringLiteral("\"%1\"").arg(launcher.name))) << text.toStdString();
    EXPECT_TRUE(text.contains(launcher.type)) << text.toStdString();
    EXPECT_TRUE(text.contains("never opens")) << text.toStdString();
    EXPECT_FALSE(press("Open")) << "no way to open it: " << launcher.name;
    if (std::string(launcher.name) == "setup.sh") saveScreenshot(folder->message(), "open-script-refused");
    ASSERT_TRUE(press("Cancel"));
    // The menu's "Open" asks the same, never opens.
    folder->showFileMenu(rowOf(folder, launcher.name));
    ASSERT_TRUE(press("Open"));
    ASSERT_TRUE(processUntil([&] { return folder->message() && shownMessage().contains("never opens"); }, 5000));
    ASSERT_TRUE(press("Cancel"));
  }
  EXPECT_TRUE(opened.isEmpty()) << opened.join(", ").toStdString();
  EXPECT_FALSE(fs::exists("/tmp/owned"));

  // An unknown kind: asked first, naming it; Cancel opens nothing, Open does.
  tap("data.xyz");
  EXPECT_TRUE(shownMessage().contains("\"data.xyz\"")) << shownMessage().toStdString();
  EXPECT_TRUE(shownMessage().contains("application/octet-stream")) << shownMessage().toStdString();
  saveScreenshot(folder->message(), "open-unknown-kind");
  ASSERT_TRUE(press("Cancel"));
  EXPECT_TRUE(opened.isEmpty());
  tap("data.xyz");
  ASSERT_TRUE(press("Open"));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_TRUE(opened.front().endsWith("/data.xyz"));
}

TEST_F(RemoteFiles, DownloadsThroughTheDownloadScreenThenOpensTheTappedFileEvenAfterARelisting) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* archive = enter(root, "Archive");
  ASSERT_NE(archive, nullptr);
  const boost::shared_ptr<File> tapped = archive->files().at(0);
  ASSERT_EQ(tapped->name(), "photos-2023.zip");
  EXPECT_EQ(archive->rowView(0).size, "25.2 MB") << "24 MiB, in decimal units";

  archive->selectRow(0);
  auto* download = qobject_cast<halvio::app::DownloadViewController*>(nav->topScreen());
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->title(), "photos-2023.zip");
  // The progress is followed from here on: on a slow machine the download
  // can end while the folder is being listed again.
  std::vector<double> seen;
  const auto sample = [&] {
    if (nav->topScreen() == download) seen.push_back(download->progress());
  };
  // Meanwhile the folder is listed again: new File objects in every row.
  archive->refresh();
  ASSERT_TRUE(processUntil(
      [&] {
        sample();
        return archive->liveListings() > 1;
      },
      15000));
  ASSERT_NE(archive->files().at(0), tapped);
  ASSERT_TRUE(processUntil(
      [&] {
        sample();
        return nav->topScreen() == archive;
      },
      60000));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The download ended whole and the tapped file opened from its local copy.
  ASSERT_TRUE(processUntil([&] { return !opened.isEmpty(); }, 5000));
  EXPECT_EQ(opened.front().toStdString(), tapped->localPath());
  EXPECT_EQ(fs::file_size(tapped->localPath()), 24u << 20);
  EXPECT_EQ(archive->lastOpened().kind, RemoteFilesViewController::Opened::DefaultApplication);
  EXPECT_EQ(archive->lastOpened().files.at(0), tapped);
  EXPECT_TRUE(archive->rowView(0).cached);
  saveScreenshot(host.get(), "folder-archive-cached");

  // The menu of a file with a local copy deletes it; the mark goes.
  archive->showFileMenu(0);
  ASSERT_TRUE(press("Delete the local copy"));
  EXPECT_FALSE(archive->rowView(0).cached);
  EXPECT_FALSE(fs::exists(tapped->localPath()));
}

TEST_F(RemoteFiles, LeavingTheDownloadScreenMidwayCancelsAndLeavesNoFile) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* archive = enter(root, "Archive");
  ASSERT_NE(archive, nullptr);
  // A slow reader: each chunk waits a little, so the middle can be caught.
  boost::signals2::scoped_connection slow = TransferManager::instance().downloadProgress.connect(
      [](const std::string&, std::uint64_t, std::uint64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return true;
      });
  const boost::shared_ptr<File> file = archive->files().at(0);
  archive->selectRow(0);
  auto* download = qobject_cast<halvio::app::DownloadViewController*>(nav->topScreen());
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(processUntil([&] { return download->progress() > 0.05; }, 30000));
  // Another file's download starts and ends meanwhile: the screen follows only its own.
  const std::string other = shareRoot->url() + "/Documents/readme.txt";
  ASSERT_TRUE(TransferManager::instance().download(other));
  ASSERT_TRUE(processUntil([&] { return TransferManager::instance().isDownloaded(other); }, 15000));
  processFor(100);
  EXPECT_EQ(nav->topScreen(), download);
  EXPECT_FALSE(download->finished());
  EXPECT_LT(download->progress(), 0.9);
  saveScreenshot(host.get(), "download-midway");
  nav->pop();
  ASSERT_TRUE(TransferManager::instance().waitUntilIdle(std::chrono::seconds(20)));
  processFor(100);
  EXPECT_FALSE(file->isDownloaded());
  EXPECT_FALSE(fs::exists(file->localPath()));
  std::size_t partials = 0;
  const fs::path cache = dataHome + "/documents/Cache";
  ASSERT_TRUE(fs::is_directory(cache));
  for (auto it = fs::recursive_directory_iterator(cache); it != fs::recursive_directory_iterator(); ++it)
    if (fs::is_regular_file(it->path()) && fs::file_size(it->path()) > (1u << 20)) ++partials;
  EXPECT_EQ(partials, 0u) << "no partial file stays in the cache";
  EXPECT_TRUE(opened.isEmpty()) << "a cancelled download runs no action";
  EXPECT_FALSE(archive->rowView(0).cached);
}

// The device's smbd stops while it still counts as connected: Return on a file
// starts its download, which is refused; the folder comes back and says which
// file failed, on which device and why.
TEST_F(RemoteFiles, ADownloadThatFailsSaysWhichFileOnWhichDeviceAndWhy) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  bed->stopDevice();
  ASSERT_TRUE(device->isConnected());
  holiday->selectRow(rowOf(holiday, "plan.txt"));
  ASSERT_NE(qobject_cast<halvio::app::DownloadViewController*>(nav->topScreen()), nullptr);
  ASSERT_TRUE(processUntil([&] { return nav->topScreen() == holiday && shownDialog() != nullptr; }, 30000))
      << "the folder came back and showed the failure";
  const QString prefix = QStringLiteral("\"plan.txt\" could not be downloaded from Home NAS: ");
  EXPECT_TRUE(shownMessage().startsWith(prefix)) << shownMessage().toStdString();
  EXPECT_GT(shownMessage().size(), prefix.size()) << "the cause is told";
  EXPECT_TRUE(holiday->tableView()->selectionModel()->selectedIndexes().isEmpty());
  EXPECT_TRUE(opened.isEmpty());
  saveScreenshot(host.get(), "folder-download-failed");
  ASSERT_TRUE(press("OK"));
  EXPECT_EQ(nav->topScreen(), holiday) << "the folder stays";
}

TEST_F(RemoteFiles, OpensPicturesInTheGalleryAndAudioInThePlayerThroughTheStreamingServer) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  holiday->selectRow(rowOf(holiday, "hills.jpg"));
  const auto& gallery = holiday->lastOpened();
  ASSERT_EQ(gallery.kind, RemoteFilesViewController::Opened::Gallery);
  ASSERT_EQ(gallery.files.size(), 3u);
  EXPECT_EQ(gallery.files[0]->name(), "beach.jpg");
  EXPECT_EQ(gallery.index, 1);
  EXPECT_EQ(gallery.files[1], holiday->files().at(rowOf(holiday, "hills.jpg")));
  ASSERT_TRUE(processUntil([&] { return host->top() != nav; }, 2000)) << "the gallery is presented";
  // The picture shown downloads first; its neighbours follow.
  ASSERT_TRUE(processUntil([&] { return gallery.files[1]->isDownloaded(); }, 15000));
  host->top()->dismiss();
  ASSERT_TRUE(processUntil([&] { return host->top() == nav; }, 2000));
  ASSERT_TRUE(TransferManager::instance().waitUntilIdle(std::chrono::seconds(20)));
  for (const auto& picture : gallery.files) EXPECT_TRUE(picture->isDownloaded()) << picture->name();

  holiday->selectRow(rowOf(holiday, "waves.wav"));
  const auto& playing = holiday->lastOpened();
  ASSERT_EQ(playing.kind, RemoteFilesViewController::Opened::Player);
  ASSERT_EQ(playing.files.size(), 1u);
  EXPECT_EQ(playing.files[0]->name(), "waves.wav");
  EXPECT_EQ(playing.index, 0);
  ASSERT_EQ(playing.addresses.size(), 1u);
  const QUrl address(QString::fromStdString(playing.addresses[0]));
  EXPECT_EQ(address.host(), "127.0.0.1");
  EXPECT_EQ(address.port(), 8787);
  ASSERT_TRUE(processUntil([&] { return host->top() != nav; }, 2000)) << "the player is presented";
  // What the player reads there is the device's file.
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", 8787);
  ASSERT_TRUE(socket.waitForConnected(5000));
  socket.write("GET " + address.path(QUrl::FullyEncoded).toUtf8() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray reply;
  while (socket.waitForReadyRead(5000)) reply += socket.readAll();
  reply += socket.readAll();
  const int bodyAt = reply.indexOf("\r\n\r\n");
  ASSERT_GT(bodyAt, 0) << reply.left(200).toStdString();
  EXPECT_TRUE(reply.startsWith("HTTP/1.0 200") || reply.startsWith("HTTP/1.1 200")) << reply.left(200).toStdString();
  EXPECT_EQ(reply.mid(bodyAt + 4).toStdString(), readFile(local("Holiday 2024/waves.wav")));
  saveScreenshot(host.get(), "player-presented");
  host->top()->dismiss();
  processFor(50);
}

// A streaming server that can listen nowhere (here 8787 is held and it may
// take no other port) is the player's to say, with the system's cause and
// Try again, never an alert over the folder; once the port is free, Try
// again plays.
TEST_F(RemoteFiles, AStreamingServerThatCannotListenIsNamedOnThePlayerWithTryAgain) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  StreamingServer::instance().stop();
  ASSERT_TRUE(processUntil([] { return !StreamingServer::instance().serving(); }, 10000));
  auto other = std::make_unique<QTcpServer>();
  ASSERT_TRUE(other->listen(QHostAddress::LocalHost, 8787)) << other->errorString().toStdString();
  StreamingServer::instance().setOtherPortWhenTaken(false);
  holiday->selectRow(rowOf(holiday, "waves.wav"));
  StreamingServer::instance().setOtherPortWhenTaken(true);
  ASSERT_TRUE(processUntil([&] { return host->top() != nav; }, 2000)) << "the player is presented";
  QPointer<halvio::app::MyMoviePlayerViewController> player =
      qobject_cast<halvio::app::MyMoviePlayerViewController*>(host->top());
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(shownMessage().isEmpty()) << shownMessage().toStdString();
  ASSERT_TRUE(processUntil([&] { return player && !player->errorText().isEmpty(); }, 10000));
  const std::string shown = player->errorText().toStdString();
  EXPECT_NE(shown.find("Address already in use (the streaming server cannot listen on 127.0.0.1: port 8787 in use by "
                       "another program)"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(player->tryAgainButton()->isVisible());
  other.reset();
  player->tryAgainButton()->click();
  EXPECT_TRUE(player->contentURLs()[0].toString().startsWith("http://127.0.0.1:8787/"))
      << player->contentURLs()[0].toString().toStdString();
  if (player) player->dismiss();
  processFor(50);
}

TEST_F(RemoteFiles, ChooseFolderModeCreatesFoldersRefusesBadNamesAndChoosesTheFolderShown) {
  if (IsSkipped()) return;
  RecordingChooser chooser;
  RemoteFilesViewController* root = showRoot(&chooser);
  EXPECT_EQ(names(root), (QStringList{"Archive", "Documents", "Holiday 2024", "Music"}));
  RemoteFilesViewController* archive = enter(root, "Archive");
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->rowCount(), 0) << "files are not listed, and no empty-folder row";
  ASSERT_NE(archive->chooseButton(), nullptr);
  EXPECT_EQ(archive->chooseButton()->text(), "Store the file in this folder");
  EXPECT_EQ(archive->rightItem(), archive->createFolderItem());

  archive->createFolderItem()->trigger();
  ASSERT_TRUE(processUntil([&] { return host->top() != nav; }, 2000));
  auto* formNav = qobject_cast<halvio::kit::NavigationController*>(host->top());
  ASSERT_NE(formNav, nullptr);
  auto* form = qobject_cast<halvio::app::CreateFolderViewController*>(formNav->topScreen());
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->createButton()->isEnabled());
  form->nameTextField()->setText("x");
  EXPECT_TRUE(form->createButton()->isEnabled());
  form->nameTextField()->clear();
  EXPECT_FALSE(form->createButton()->isEnabled());

  // Refusals: the error's text, the form stays, nothing is made.
  const struct {
    const char* name;
    const char* onDisk;
  } refused[] = {{"photos-2023.zip", nullptr}, {"a:b", "Archive/a:b"}, {"../Escaped", "Escaped"},
                 {"", nullptr}};
  fs::create_directories(local("Archive/Existing"));
  for (const auto& c : refused) {
    form->nameTextField()->setText(c.name);
    // Return creates whatever the field holds, also nothing.
    QMetaObject::invokeMethod(form->nameTextField(), "returnPressed");
    ASSERT_TRUE(processUntil([&] { return shownDialog() != nullptr && !form->creating(); }, 15000)) << c.name;
    EXPECT_FALSE(shownMessage().isEmpty()) << c.name;
    if (std::string(c.name) == "a:b") saveScreenshot(host.get(), "create-folder-refused");
    ASSERT_TRUE(press("OK"));
    EXPECT_EQ(host->top(), formNav) << c.name;
    if (c.onDisk) {
      EXPECT_FALSE(fs::exists(local(c.onDisk))) << c.onDisk;
    }
  }
  form->nameTextField()->setText("Existing");
  form->createButton()->trigger();
  ASSERT_TRUE(processUntil([&] { return shownDialog() != nullptr && !form->creating(); }, 15000));
  ASSERT_TRUE(press("OK"));
  EXPECT_TRUE(form->createButton()->isEnabled());

  form->nameTextField()->setText("New photos");
  form->createButton()->trigger();
  ASSERT_TRUE(processUntil([&] { return host->top() == nav; }, 15000));
  EXPECT_TRUE(fs::is_directory(local("Archive/New photos")));
  ASSERT_TRUE(processUntil([&] { return names(archive).contains("New photos"); }, 15000));
  saveScreenshot(host.get(), "choose-folder-after-create");

  archive->chooseButton()->click();
  ASSERT_EQ(chooser.chosen.size(), 1u);
  EXPECT_EQ(chooser.chosen[0], shareRoot->url() + "/Archive");
}

TEST_F(RemoteFiles, CreatesAWebLinkWithPasswordAndExpiryAndMailsItOnlyWhenAsked) {
  if (IsSkipped()) return;
  MailCatcher mail;
  QDesktopServices::setUrlHandler("mailto", &mail, "handle");
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  holiday->showFileMenu(rowOf(holiday, "plan.txt"));
  EXPECT_FALSE(press("Delete the local copy")) << "only for a file with a local copy";
  ASSERT_TRUE(press("Create web link"));
  auto* form = qobject_cast<halvio::app::CreateWebLinkController*>(nav->topScreen());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->fileNameLabel()->text(), "plan.txt");
  EXPECT_EQ(form->expirationCell()->text(), "Number of downloads: 5");
  EXPECT_FALSE(form->passwordField()->isEnabled());

  // 0 downloads: refused with a message, nothing sent.
  bed->cloud().clearLog();
  form->openExpiration();
  auto* expiration = qobject_cast<halvio::app::WebLinkExpirationController*>(nav->topScreen());
  ASSERT_NE(expiration, nullptr);
  EXPECT_TRUE(expiration->byDownloads()->isChecked());
  EXPECT_EQ(expiration->numberOfDownloads()->value(), 5);
  expiration->numberOfDownloads()->setValue(0);
  nav->pop();
  processFor(20);
  form->createButtonClicked();
  EXPECT_NE(shownMessage().indexOf("at least 1"), -1) << shownMessage().toStdString();
  ASSERT_TRUE(press("OK"));
  EXPECT_TRUE(bed->cloud().calls().empty());

  // A password and a date.
  form->requiresPasswordSwitch()->setChecked(true);
  EXPECT_TRUE(form->passwordField()->isEnabled());
  // The switch on and no password: Create does nothing, and the form says
  // why beside the field until one is typed.
  form->openExpiration();
  ASSERT_NE(nav->topScreen(), form);
  qobject_cast<halvio::app::WebLinkExpirationController*>(nav->topScreen())->numberOfDownloads()->setValue(3);
  nav->pop();
  processFor(20);
  EXPECT_FALSE(form->createButton()->isEnabled());
  EXPECT_TRUE(form->passwordHint()->isVisible());
  EXPECT_NE(form->passwordHint()->text().indexOf("password"), -1);
  form->createButtonClicked();
  processFor(50);
  EXPECT_FALSE(form->creating());
  EXPECT_EQ(shownDialog(), nullptr);
  EXPECT_TRUE(bed->cloud().calls().empty()) << "nothing sent";
  saveScreenshot(host.get(), "web-link-form-password-missing");
  form->passwordField()->setText("s3cret<&>");
  EXPECT_TRUE(form->createButton()->isEnabled());
  EXPECT_FALSE(form->passwordHint()->isVisible());
  form->notifyClickedSwitch()->setChecked(true);
  form->openExpiration();
  expiration = qobject_cast<halvio::app::WebLinkExpirationController*>(nav->topScreen());
  ASSERT_NE(expiration, nullptr);
  const QDateTime lastSecondOfToday = halvio::app::WebLinkExpirationController::dateWithoutTime(std::nullopt).addSecs(86399);
  EXPECT_EQ(expiration->datePicker()->minimumDateTime(), lastSecondOfToday);
  EXPECT_EQ(expiration->datePicker()->dateTime(), lastSecondOfToday.addSecs(86400));
  expiration->byDate()->setChecked(true);
  const QDateTime expiry = lastSecondOfToday.addDays(6);
  expiration->datePicker()->setDateTime(expiry);
  nav->pop();
  processFor(20);
  EXPECT_EQ(form->numberOfDownloads(), -1);
  EXPECT_TRUE(form->expirationCell()->text().startsWith("Expiration date: "));
  saveScreenshot(host.get(), "web-link-form");
  form->createButtonClicked();
  ASSERT_TRUE(processUntil([&] { return nav->topScreen() == holiday && holiday->webLinkDialog(); }, 15000));
  halvio::app::WebLinkDialog* linkDialog = holiday->webLinkDialog();
  const QString link = "https://share.example.test/l/abc123";
  // The link can be selected and copied; it stays until closed.
  EXPECT_EQ(linkDialog->linkField()->text(), link);
  EXPECT_TRUE(linkDialog->linkField()->isReadOnly());
  EXPECT_NE(linkDialog->linkField()->focusPolicy(), Qt::NoFocus);
  linkDialog->linkField()->selectAll();
  EXPECT_EQ(linkDialog->linkField()->selectedText(), link);
  QGuiApplication::clipboard()->clear();
  linkDialog->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
  EXPECT_EQ(linkDialog->statusText(), "The link is on the clipboard.");
  std::string body, method;
  for (const CloudCall& call : bed->cloud().calls())
    if (call.bodyType == "createSharedLinks") {
      body = call.bodyXml;
      method = call.method.empty() ? call.bodyType : call.method;
    }
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find("<VisitCount></VisitCount>"), std::string::npos) << body;
  EXPECT_NE(body.find("<ExpireDate>" + std::to_string(expiry.toMSecsSinceEpoch()) + "</ExpireDate>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<Password>s3cret&lt;&amp;&gt;</Password>"), std::string::npos) << body;
  EXPECT_NE(body.find("<NotifyWhenAccessed>True</NotifyWhenAccessed>"), std::string::npos) << body;
  EXPECT_NE(body.find("Holiday 2024/plan.txt</Path>"), std::string::npos) << body;
  EXPECT_TRUE(mail.urls.isEmpty()) << "no mail until the user asks";
  saveScreenshot(linkDialog, "web-link-created");
  linkDialog->mailButton()->click();
  ASSERT_EQ(mail.urls.size(), 1);
  const QUrl sent = mail.urls.front();
  EXPECT_EQ(sent.scheme(), "mailto");
  EXPECT_NE(sent.query(QUrl::FullyDecoded).indexOf("subject=Web Link from Halvio"), -1);
  EXPECT_NE(sent.query(QUrl::FullyDecoded).indexOf("body=https://share.example.test/l/abc123"), -1);
  QDesktopServices::unsetUrlHandler("mailto");
  // No mail program: the dialog says so and the link stays there to copy.
  halvio::app::WebLinkDialog::setMailOpenerForTests([](const QUrl&) { return false; });
  linkDialog->mailButton()->click();
  halvio::app::WebLinkDialog::setMailOpenerForTests({});
  processFor(50);
  ASSERT_EQ(holiday->webLinkDialog(), linkDialog);
  EXPECT_TRUE(linkDialog->isVisible());
  EXPECT_EQ(linkDialog->statusText(), "No mail program opens the link. Copy it and send it your own way.");
  // The dialog grew for the message: none of it is clipped.
  auto* status = linkDialog->findChild<QLabel*>("webLinkStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_GE(status->height(), status->heightForWidth(status->width()))
      << status->width() << "x" << status->height() << " in a dialog of " << linkDialog->height();
  saveScreenshot(linkDialog, "web-link-no-mail-program");
  EXPECT_EQ(linkDialog->linkField()->text(), link);
  ASSERT_TRUE(press("Close"));
  ASSERT_TRUE(processUntil([&] { return holiday->webLinkDialog() == nullptr; }, 2000));

  // A failed creation is shown and the form stays.
  holiday->showFileMenu(rowOf(holiday, "plan.txt"));
  ASSERT_TRUE(press("Create web link"));
  form = qobject_cast<halvio::app::CreateWebLinkController*>(nav->topScreen());
  ASSERT_NE(form, nullptr);
  bed->cloud().failMethod(method, "quota exceeded");
  form->createButtonClicked();
  ASSERT_TRUE(processUntil([&] { return shownDialog() != nullptr && !form->creating(); }, 15000));
  EXPECT_FALSE(shownMessage().isEmpty());
  ASSERT_TRUE(press("OK"));
  EXPECT_EQ(nav->topScreen(), form);
}

TEST_F(RemoteFiles, SharesALocalCopyIntoAFolderTheUserPicksDownloadingItFirstWhenAsked) {
  if (IsSkipped()) return;
  const std::string target = home.path() + "/picked";
  fs::create_directories(target);
  int asked = 0;
  RemoteFilesViewController::setShareFolderChooserForTests([&](QWidget*) {
    ++asked;
    return QString::fromStdString(target);
  });
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  const boost::shared_ptr<File> plan = holiday->files().at(rowOf(holiday, "plan.txt"));
  ASSERT_FALSE(plan->isDownloaded());

  // The "⋯" of a row, clicked while another row is selected, selects its own
  // row: the highlight and the menu name the same file.
  QListView* list = holiday->tableView();
  const int planRow = rowOf(holiday, "plan.txt"), otherRow = rowOf(holiday, "beach.jpg");
  list->selectionModel()->setCurrentIndex(list->model()->index(otherRow, 0), QItemSelectionModel::ClearAndSelect);
  const QRect planRect = list->visualRect(list->model()->index(planRow, 0));
  QTest::mousePress(list->viewport(), Qt::LeftButton, {},
                    QPoint(list->viewport()->width() - 8 - halvio::app::FileCellDelegate::kMoreWidth / 2,
                           planRect.center().y()));
  ASSERT_NE(shownDialog(), nullptr);
  EXPECT_EQ(shownMessage(), "plan.txt") << "the menu of the row clicked";
  const QModelIndexList selected = list->selectionModel()->selectedIndexes();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.front().row(), planRow);
  EXPECT_EQ(nav->topScreen(), holiday) << "the file is not opened";
  ASSERT_TRUE(press("Cancel"));
  EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty()) << "no row stays selected after the menu";

  // No local copy: asked first; "No" does nothing.
  holiday->showFileMenu(rowOf(holiday, "plan.txt"));
  ASSERT_TRUE(press("Share file"));
  EXPECT_EQ(shownMessage(), "The file must be downloaded before it can be shared.");
  ASSERT_TRUE(press("No"));
  EXPECT_EQ(nav->topScreen(), holiday);
  EXPECT_EQ(asked, 0);

  // "Yes": the download screen, then the copy.
  holiday->showFileMenu(rowOf(holiday, "plan.txt"));
  ASSERT_TRUE(press("Share file"));
  ASSERT_TRUE(press("Yes"));
  ASSERT_TRUE(processUntil([&] { return asked == 1; }, 15000));
  EXPECT_EQ(nav->topScreen(), holiday);
  EXPECT_EQ(holiday->lastOpened().kind, RemoteFilesViewController::Opened::SharedCopy);
  EXPECT_EQ(readFile(target + "/plan.txt"), readFile(local("Holiday 2024/plan.txt")));
  EXPECT_TRUE(holiday->rowView(rowOf(holiday, "plan.txt")).cached);
  // The copy is confirmed, with where it went.
  EXPECT_EQ(shownMessage().toStdString(), "A copy of \"plan.txt\" was saved as " + target + "/plan.txt.");
  ASSERT_TRUE(press("OK"));

  // A file of that name there already: the user chooses. Cancel keeps it,
  // Keep both puts the copy beside it, Replace puts it in its place.
  writeFile(target + "/plan.txt", "mine");
  const std::string copy = readFile(local("Holiday 2024/plan.txt"));
  const struct {
    const char* answer;
    std::string planTxt;  // plan.txt afterwards
    bool beside;          // "plan (2).txt" holds the copy
  } answers[] = {{"Cancel", "mine", false}, {"Keep both", "mine", true}, {"Replace", copy, true}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.answer);
    holiday->showFileMenu(rowOf(holiday, "plan.txt"));
    ASSERT_TRUE(press("Share file"));
    EXPECT_EQ(shownMessage().toStdString(), "\"plan.txt\" is in " + target + " already.");
    ASSERT_TRUE(press(a.answer));
    if (std::string(a.answer) != "Cancel") {
      ASSERT_TRUE(press("OK"));  // the confirmation
    }
    EXPECT_EQ(readFile(target + "/plan.txt"), a.planTxt);
    EXPECT_EQ(fs::exists(target + "/plan (2).txt"), a.beside);
    if (a.beside) {
      EXPECT_EQ(readFile(target + "/plan (2).txt"), copy);
    }
  }
  EXPECT_EQ(asked, 4);
  EXPECT_FALSE(fs::exists(target + "/plan (3).txt")) << "Replace took the name asked for";
  EXPECT_FALSE(fs::exists(target + "/plan.txt.halvio-part"));
}

// Paging through pictures: the one asked for last downloads, the two asked
// for before it wait until they are current again or drop out.
TEST_F(RemoteFiles, GalleryDownloadsLetThePictureShownGoFirst) {
  if (IsSkipped()) return;
  RemoteFilesViewController* root = showRoot();
  RemoteFilesViewController* docs = enter(root, "Documents");
  ASSERT_NE(docs, nullptr);
  std::vector<std::string> urls;
  for (const auto& f : docs->files())
    if (!f->isFolder()) urls.push_back(f->url());
  nav->pop();
  processFor(50);
  RemoteFilesViewController* holiday = enter(root, "Holiday 2024");
  ASSERT_NE(holiday, nullptr);
  for (const auto& f : holiday->files())
    if (!f->isFolder()) urls.push_back(f->url());
  ASSERT_GE(urls.size(), 6u);
  TransferManager& transfers = TransferManager::instance();

  // Downloads the test holds at their start until it lets them go.
  struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> held;
    std::vector<std::string> finished;
  };
  auto latch = std::make_shared<Latch>();
  auto hold = [latch](const std::string& url) {
    std::lock_guard<std::mutex> lock(latch->mutex);
    latch->held.insert(url);
  };
  auto letGo = [latch](const std::string& url) {
    {
      std::lock_guard<std::mutex> lock(latch->mutex);
      latch->held.erase(url);
    }
    latch->changed.notify_all();
  };
  boost::signals2::scoped_connection holding = transfers.downloadProgress.connect(
      [latch](const std::string& url, std::uint64_t, std::uint64_t) {
        std::unique_lock<std::mutex> lock(latch->mutex);
        latch->changed.wait(lock, [&] { return latch->held.count(url) == 0; });
        return true;
      },
      boost::signals2::at_front);
  boost::signals2::scoped_connection order =
      transfers.downloadFinished.connect([latch](const std::string& url, std::exception* e) {
        std::lock_guard<std::mutex> lock(latch->mutex);
        latch->finished.push_back(e ? "failed " + url : url);
      });
  auto finished = [latch] {
    std::lock_guard<std::mutex> lock(latch->mutex);
    return latch->finished;
  };

  halvio::app::GalleryDownloads gallery(transfers, {});
  hold(urls[4]);
  for (int i = 0; i < 5; ++i) gallery.request(urls[i]);
  EXPECT_EQ(gallery.pacing(), (std::array<std::string, 3>{urls[4], urls[3], urls[2]}));
  // The two oldest dropped out and run on; the two before the current wait.
  ASSERT_TRUE(processUntil([&] { return finished().size() >= 2; }, 15000));
  processFor(300);
  EXPECT_EQ(finished().size(), 2u);
  EXPECT_TRUE(transfers.isDownloaded(urls[0]));
  EXPECT_TRUE(transfers.isDownloaded(urls[1]));
  EXPECT_FALSE(transfers.isDownloaded(urls[3]));

  // Back to the one before: it becomes current and goes on at once.
  gallery.request(urls[3]);
  EXPECT_EQ(gallery.pacing(), (std::array<std::string, 3>{urls[3], urls[4], urls[2]}));
  ASSERT_TRUE(processUntil([&] { return transfers.isDownloaded(urls[3]); }, 15000));
  processFor(300);
  EXPECT_FALSE(transfers.isDownloaded(urls[2])) << "still waiting behind the current one";
  EXPECT_EQ(gallery.pacing(), (std::array<std::string, 3>{urls[4], urls[2], ""}));

  // The current one ends: the one waiting behind follows.
  letGo(urls[4]);
  ASSERT_TRUE(transfers.waitUntilIdle(std::chrono::seconds(15)));
  std::vector<std::string> done = finished();
  ASSERT_EQ(done.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(done.end() - 2, done.end()), (std::vector<std::string>{urls[4], urls[2]}));
  EXPECT_EQ(gallery.pacing(), (std::array<std::string, 3>{"", "", ""}));

  // A download waiting behind the current one that is cancelled ends as a
  // cancellation and leaves no copy.
  hold(urls[5]);
  hold(urls[6]);
  gallery.request(urls[5]);
  gallery.request(urls[6]);
  letGo(urls[5]);  // on to the pacing, which holds it
  processFor(300);
  EXPECT_EQ(finished().size(), 5u);
  transfers.cancelDownload(urls[5]);
  ASSERT_TRUE(processUntil([&] { return finished().size() == 6u; }, 15000));
  EXPECT_EQ(finished().back(), "failed " + urls[5]);
  EXPECT_FALSE(transfers.isDownloaded(urls[5]));
  EXPECT_FALSE(fs::exists(transfers.localPath(urls[5])));

  // Closing the gallery lets every held download finish.
  ASSERT_TRUE(transfers.download(urls[5]));  // still in slot 1: held again
  processFor(300);
  EXPECT_FALSE(transfers.isDownloaded(urls[5]));
  gallery.stop();
  ASSERT_TRUE(processUntil([&] { return transfers.isDownloaded(urls[5]); }, 15000));
  letGo(urls[6]);
  ASSERT_TRUE(transfers.waitUntilIdle(std::chrono::seconds(15)));
  EXPECT_TRUE(transfers.isDownloaded(urls[6]));
}

}  // namespace
}  // namespace halvio::test

#include "remote_files_test.moc"
