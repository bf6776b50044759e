// The upload screen against the test bed's real smbd: a whole copy, an
// empty file, a name the device cannot take, a folder that is gone, a
// cancelled copy, a file of the name asked about (Replace, Keep both,
// Cancel, with the keyboard), a stopped device named in the message; the
// finished screen's Done with the keyboard; the questions about a running
// copy follow it and show names on one line; what an earlier run left is
// settled when the device answers.
#include "shell/shell_fixture.h"

#include <boost/filesystem.hpp>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QPointer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>

#include "app/kit/background_pool.h"
#include "app/kit/modal_host.h"
#include "app/kit/text_fit.h"
#include "app/kit/unfinished_work.h"
#include "app/kit/navigation_controller.h"
#include "app/screens/upload_leftovers.h"
#include "app/screens/upload_view_controller.h"
#include "app/screens/whole_file_upload.h"
#include "backup/leftover_list.h"
#include "backup/temporary_files.h"
#include "smb/asio_connection.h"
#include "smb/close.h"
#include "smb/nt_create.h"
#include "smb/smb_file.h"
#include "app/screens/devices_view_controller.h"
#include "app/shell/file_hand_off.h"
#include "app/shell/tap_detecting_window.h"
#include "model/device.h"
#include "model/file.h"
#include "model/share.h"

namespace halvio::test {
namespace {

using halvio::app::UploadViewController;

class Upload : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    startBed([this](LocalBed::Options& options) { adjustBed(options); });
    if (IsSkipped()) return;
    storeCredentials();
    launch();
    ASSERT_TRUE(stateBecomes(Model::State::Online));
    ASSERT_TRUE(processUntil([] { return !Model::instance()->devices().empty(); }, 10000));
    boost::shared_ptr<Device> device = Model::instance()->devices().front();
    ASSERT_TRUE(device->connect(true) || device->isConnected());
    ASSERT_TRUE(device->isConnected()) << device->connectError();
    { LockedShares ignored = device->shares(true); }
    ASSERT_TRUE(processUntil([&] { return device->lockShare(bed->options().share).second != nullptr; }, 15000));
    shareUrl = QString::fromStdString(device->lockShare(bed->options().share)->root()->url());
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(400, 500);
    root = new halvio::kit::Screen;
    host->setRoot(root);
    host->show();
    host->notifyShown();
  }
  void TearDown() override {
    host.reset();
    ShellFixture::TearDown();
  }
  // What a case's bed has beyond the usual one.
  virtual void adjustBed(LocalBed::Options& options) { (void)options; }
  // Presents the upload of the local file into the share's folder.
  UploadViewController* upload(const std::string& localName, const QString& folder) {
    auto* screen = new UploadViewController;
    screen->setLocalUrl(QString::fromStdString(home.path() + "/" + localName));
    screen->setRemoteUrl(shareUrl + "/" + folder);
    root->present(new halvio::kit::NavigationController(screen));
    return screen;
  }
  std::string remote(const std::string& path) const { return bed->sharePath() + "/" + path; }
  // The screens in a window of the narrowest width, the active one.
  void putInWindow(halvio::app::TapDetectingWindow& window) {
    window.setCentralWidget(host.release());
    window.resize(420, 600);
    window.show();
    QApplication::setActiveWindow(&window);
  }
  // Every file of the share with the MD5 of its bytes, as md5sum gives it.
  std::map<std::string, std::string> shareNow() const {
    std::map<std::string, std::string> files;
    for (auto it = boost::filesystem::recursive_directory_iterator(bed->sharePath());
         it != boost::filesystem::recursive_directory_iterator(); ++it)
      if (boost::filesystem::is_regular_file(it->path()))
        files[it->path().string().substr(bed->sharePath().size() + 1)] =
            QCryptographicHash::hash(QByteArray::fromStdString(readFile(it->path().string())), QCryptographicHash::Md5)
                .toHex()
                .toStdString();
    return files;
  }

  QString shareUrl;
  std::unique_ptr<halvio::kit::ModalHost> host;
  halvio::kit::Screen* root = nullptr;
};

TEST_F(Upload, CopiesAFileWholeAndAnEmptyFileIsWholeAtOnce) {
  if (IsSkipped()) return;
  const std::string content(1 << 20, 'u');
  writeFile(home.path() + "/notes.txt", content);
  UploadViewController* screen = upload("notes.txt", "Documents");
  EXPECT_NE(screen->leftItem(), nullptr) << "cancel while copying";
  ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000));
  EXPECT_EQ(screen->nameQuestion(), nullptr) << "the name was free: nothing asked";
  EXPECT_EQ(screen->errorText(), "");
  EXPECT_EQ(screen->noteText(), "");
  EXPECT_EQ(screen->progress(), 1.0);
  EXPECT_EQ(readFile(remote("Documents/notes.txt")), content);
  screen->doneItem()->trigger();
  processFor(20);

  writeFile(home.path() + "/empty.txt", "");
  screen = upload("empty.txt", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000));
  EXPECT_EQ(screen->errorText(), "");
  EXPECT_EQ(screen->progress(), 1.0);
  EXPECT_TRUE(boost::filesystem::exists(remote("Documents/empty.txt")));
  saveScreenshot(host.get(), "upload-empty-file");
}

// A file the folder holds under the name, in any letter case, is never
// replaced without a word: the question names it, Cancel has the focus
// (Return and Escape press it: the device is left as it was), Tab reaches
// Replace and Keep both, and Return presses the one focused.
TEST_F(Upload, AFileOfTheNameInAnyLetterCaseIsReplacedOnlyWhenTheUserSaysSo) {
  if (IsSkipped()) return;
  QApplication::setActiveWindow(host.get());
  const std::string newContent = "NEW CONTENT";
  writeFile(home.path() + "/README.TXT", newContent);
  const struct {
    const char* way;
    std::vector<int> keys;       // pressed in the question
    const char* changed;         // the file that holds the new content, nullptr: nothing changed
    const char* note;            // what the finished screen says beside
  } cases[] = {
      {"Return", {Qt::Key_Return}, nullptr, nullptr},
      {"Escape", {Qt::Key_Escape}, nullptr, nullptr},
      {"Tab, Return: Replace", {Qt::Key_Tab, Qt::Key_Return}, "Documents/readme.txt",
       "Stored as \"readme.txt\": the device kept the name of the file it replaced."},
      {"Shift+Tab, Return: Keep both", {Qt::Key_Backtab, Qt::Key_Return}, "Documents/README (1).TXT",
       "Stored as \"README (1).TXT\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    writeFile(remote("Documents/readme.txt"), "the user's own readme, 32 bytes.");
    const std::map<std::string, std::string> before = shareNow();
    UploadViewController* screen = upload("README.TXT", "Documents");
    QSignalSpy asked(screen, &UploadViewController::nameQuestionAsked);
    ASSERT_TRUE(asked.wait(15000)) << "asked before anything is written";
    QDialog* question = screen->nameQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(shareNow(), before);
    const QString message = question->findChild<QLabel*>("alertMessage")->text();
    EXPECT_TRUE(message.contains("\"readme.txt\"") && message.contains("\"README.TXT\"")) << message.toStdString();
    auto* cancel = question->findChild<QPushButton*>("alertButton2");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(question->focusWidget(), cancel) << "the safe answer has the focus";
    if (c.keys.size() == 2) saveScreenshot(host.get(), "upload-name-question");
    for (int key : c.keys) QTest::keyClick(question->focusWidget(), static_cast<Qt::Key>(key));
    if (!c.changed) {
      ASSERT_TRUE(processUntil([&] { return host->top() == root; }, 5000)) << "cancelled: the screen went";
      EXPECT_EQ(shareNow(), before) << "the device is untouched";
      continue;
    }
    ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000));
    EXPECT_EQ(screen->errorText(), "");
    EXPECT_EQ(screen->noteText(), c.note);
    std::map<std::string, std::string> expected = before;
    expected[c.changed] = QCryptographicHash::hash(QByteArray::fromStdString(newContent), QCryptographicHash::Md5)
                              .toHex()
                              .toStdString();
    EXPECT_EQ(shareNow(), expected) << "the new file where it was asked for, nothing else changed, nothing hidden";
    screen->doneItem()->trigger();
    processFor(20);
    for (const char* name : {"Documents/readme.txt", "Documents/README (1).TXT"}) boost::filesystem::remove(remote(name));
  }
}

TEST_F(Upload, FailuresShowTheirTextAndWriteNothing) {
  if (IsSkipped()) return;
  writeFile(home.path() + "/a:b.txt", "x");
  writeFile(home.path() + "/fine.txt", "x");
  // The finished screen has Done focused, and each key that ends it presses it.
  QApplication::setActiveWindow(host.get());
  const struct {
    const char* local;
    const char* folder;
    const char* remotePath;
    Qt::Key doneKey;
  } cases[] = {
      {"a:b.txt", "Documents", "Documents/a:b.txt", Qt::Key_Return},
      {"fine.txt", "Removed meanwhile", "Removed meanwhile/fine.txt", Qt::Key_Escape},
      {"missing.txt", "Documents", "Documents/missing.txt", Qt::Key_Enter},
  };
  for (const auto& c : cases) {
    UploadViewController* screen = upload(c.local, c.folder);
    ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000)) << c.local;
    EXPECT_NE(screen->errorText(), "") << c.local;
    EXPECT_EQ(screen->rightItem(), screen->doneItem());
    EXPECT_FALSE(boost::filesystem::exists(remote(c.remotePath))) << c.remotePath;
    if (std::string(c.local) == "fine.txt") saveScreenshot(host.get(), "upload-failed");
    QToolButton* done = screen->navigationController()->rightButton();
    EXPECT_EQ(host->focusWidget(), done) << c.local;
    QTest::keyClick(host->focusWidget(), c.doneKey);
    EXPECT_EQ(host->top(), root) << c.local << ": the key pressed Done";
    processFor(20);
  }
}

// The device stopped: the message names the file, the device and the
// cause, and the file of that name on the device stays as it was.
TEST_F(Upload, AFailureNamesTheFileTheDeviceAndTheCause) {
  if (IsSkipped()) return;
  writeFile(home.path() + "/bigup.bin", std::string(1 << 20, 'b'));
  writeFile(remote("Documents/bigup.bin"), "older");
  const QString name = QString::fromStdString(Model::instance()->devices().front()->name());
  bed->stopDevice();
  UploadViewController* screen = upload("bigup.bin", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 30000));
  EXPECT_TRUE(screen->errorText().startsWith("\"bigup.bin\" could not be uploaded to " + name + ": "))
      << screen->errorText().toStdString();
  EXPECT_GT(screen->errorText().size(), QString("\"bigup.bin\" could not be uploaded to " + name + ": ").size());
  EXPECT_EQ(readFile(remote("Documents/bigup.bin")), "older");
  saveScreenshot(host.get(), "upload-device-stopped");
}

TEST_F(Upload, CancellingLeavesNoPartialFileOnTheDevice) {
  if (IsSkipped()) return;
  writeFile(home.path() + "/big.bin", std::string(32 << 20, 'b'));
  const std::map<std::string, std::string> before = shareNow();
  UploadViewController* screen = upload("big.bin", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->progress() > 0; }, 15000));
  screen->cancelButtonClicked();
  ASSERT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
  // The copy stops at its next block and removes what it wrote.
  ASSERT_TRUE(processUntil([] { return halvio::kit::runningWorkerThreads() == 0; }, 20000));
  EXPECT_EQ(shareNow(), before);
  EXPECT_TRUE(halvio::app::uploadLeftovers().empty());
}

// The application's end cancels a copy still running and waits for its
// thread before the Model goes: nothing is left half written.
TEST_F(Upload, TheEndOfTheApplicationCancelsACopyAndJoinsItsThread) {
  if (IsSkipped()) return;
  writeFile(home.path() + "/huge.bin", std::string(128 << 20, 'h'));
  UploadViewController* screen = upload("huge.bin", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->progress() > 0; }, 15000));
  ASSERT_FALSE(screen->finished());
  EXPECT_GE(halvio::kit::runningWorkerThreads(), 1);
  EXPECT_TRUE(delegate->applicationWillTerminate());
  EXPECT_EQ(halvio::kit::runningWorkerThreads(), 0) << "the copy's thread was joined";
  EXPECT_FALSE(boost::filesystem::exists(remote("Documents/huge.bin"))) << "cancelled, its partial file removed";
  EXPECT_EQ(Model::existing(), nullptr);
}

// A running copy is stopped only when the user says so: Cancel and Escape
// ask first, with "Keep uploading" focused (Return and Escape keep the copy
// going), and closing the window asks the same; the answer "Stop upload"
// stops it as before.
TEST_F(Upload, StoppingARunningCopyAsksFirstAndTheSafeAnswerKeepsItGoing) {
  if (IsSkipped()) return;
  writeFile(home.path() + "/long.bin", std::string(256 << 20, 'l'));
  halvio::app::TapDetectingWindow window;
  window.setCentralWidget(host.release());
  auto* shown = static_cast<halvio::kit::ModalHost*>(window.centralWidget());
  window.resize(420, 600);
  window.show();
  QApplication::setActiveWindow(&window);
  UploadViewController* screen = upload("long.bin", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->progress() > 0; }, 15000));
  ASSERT_FALSE(screen->finished());
  // Each way of asking, each answered by a key that keeps the copy going.
  const struct {
    const char* way;
    Qt::Key answer;
  } keeps[] = {{"Escape", Qt::Key_Return}, {"Cancel", Qt::Key_Escape}};
  for (const auto& keep : keeps) {
    SCOPED_TRACE(keep.way);
    if (std::string(keep.way) == "Escape") {
      ASSERT_NE(window.focusWidget(), nullptr) << "the keyboard reaches the upload screen";
      QTest::keyClick(window.focusWidget(), Qt::Key_Escape);
    } else {
      screen->cancelItem()->trigger();
    }
    QDialog* question = screen->stopQuestion();
    ASSERT_NE(question, nullptr) << "asked before stopping";
    EXPECT_EQ(shown->top(), screen->navigationController()) << "still on screen";
    auto* safe = question->findChild<QPushButton*>("alertButton0");
    ASSERT_NE(safe, nullptr);
    EXPECT_EQ(safe->text(), "Keep uploading");
    EXPECT_EQ(question->focusWidget(), safe) << "the safe answer has the focus";
    EXPECT_TRUE(question->findChild<QLabel*>("alertMessage")->text().startsWith("\"long.bin\" to "));
    saveScreenshot(&window, "upload-stop-question");
    QTest::keyClick(safe, keep.answer);
    EXPECT_TRUE(processUntil([&] { return screen->stopQuestion() == nullptr; }, 2000)) << "answered";
    EXPECT_FALSE(screen->finished());
    EXPECT_EQ(shown->top(), screen->navigationController()) << "the copy goes on";
  }
  // Closing the window asks too; keeping the copy keeps the window.
  window.close();
  ASSERT_NE(window.closeQuestion(), nullptr);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.closeQuestion()->findChild<QLabel*>("alertMessage")->text().contains("\"long.bin\" to "));
  EXPECT_EQ(window.closeQuestion()->focusWidget(), window.closeQuestion()->findChild<QPushButton*>("alertButton0"));
  QTest::keyClick(window.closeQuestion()->findChild<QPushButton*>("alertButton0"), Qt::Key_Return);
  EXPECT_TRUE(processUntil([&] { return window.closeQuestion() == nullptr; }, 2000)) << "answered";
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(screen->finished());
  // "Stop upload" stops it: Tab moves the focus to it, and Return presses
  // it; the screen goes and so does the partial file.
  screen->askBeforeStopping();
  ASSERT_NE(screen->stopQuestion(), nullptr);
  QTest::keyClick(screen->stopQuestion()->focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(screen->stopQuestion()->focusWidget(), screen->stopQuestion()->findChild<QPushButton*>("alertButton1"));
  QTest::keyClick(screen->stopQuestion()->focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return shown->top() == root; }, 2000));
  EXPECT_TRUE(halvio::kit::unfinishedWork().isEmpty());
  EXPECT_TRUE(processUntil([] { return halvio::kit::runningWorkerThreads() == 0; }, 20000))
      << "the copy's thread ended";
  EXPECT_FALSE(boost::filesystem::exists(remote("Documents/long.bin")));
  // Nothing running: the window closes without a question.
  window.close();
  EXPECT_EQ(window.closeQuestion(), nullptr);
  EXPECT_FALSE(window.isVisible());
}

// The device's alias and the file's name reach the screen, its questions
// and its error on one line (control bytes as %XX); the question about
// quitting follows the upload and goes when it ends.
TEST_F(Upload, TheQuestionsAboutACopyFollowItAndShowNamesOnOneLine) {
  if (IsSkipped()) return;
  boost::shared_ptr<Device> device = Model::instance()->devices().front();
  DeviceInfo info = device->info();
  info.alias = "Home\nNAS";
  device->setInfo(info);
  writeFile(home.path() + "/big.bin", std::string(256 << 20, 'e'));
  halvio::app::TapDetectingWindow window;
  putInWindow(window);
  UploadViewController* screen = upload("big.bin", "Documents");
  ASSERT_TRUE(processUntil([&] { return screen->progress() > 0; }, 15000));
  const auto oneLine = [](const QString& text) {
    return !text.contains('\n') && text.contains("\"big.bin\" to Home%0ANAS, ");
  };
  screen->askBeforeStopping();
  ASSERT_NE(screen->stopQuestion(), nullptr);
  EXPECT_TRUE(oneLine(screen->stopQuestion()->findChild<QLabel*>("alertMessage")->text()))
      << screen->stopQuestion()->findChild<QLabel*>("alertMessage")->text().toStdString();
  screen->stopQuestion()->close();  // keep uploading
  window.close();
  QPointer<QDialog> quit = window.closeQuestion();
  ASSERT_NE(quit, nullptr);
  const QString asked = quit->findChild<QLabel*>("alertMessage")->text();
  EXPECT_TRUE(asked.startsWith("Still uploading:\n\"big.bin\" to Home%0ANAS, ")) << asked.toStdString();
  QSignalSpy ended(screen, &UploadViewController::uploadEnded);
  QSignalSpy gone(quit.data(), &QObject::destroyed);
  ASSERT_TRUE(ended.wait(60000));
  EXPECT_EQ(ended.front().front().toString(), "");
  EXPECT_TRUE(gone.count() == 1 || gone.wait(2000)) << "nothing runs: the question went with the upload";
  EXPECT_TRUE(window.isVisible()) << "unanswered: the window stays";
  saveScreenshot(&window, "upload-names-on-one-line");

  // A local file whose name holds an ESC: the screen and the failure (the
  // device cannot take such a name) name it the same way.
  screen->doneItem()->trigger();
  const std::string name = "esc\x1b[31mred.txt";
  writeFile(home.path() + "/" + name, "small");
  screen = upload(name, "Documents");
  EXPECT_EQ(screen->findChild<QLabel*>("fileNameView")->text(), "esc%1B[31mred.txt");
  ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000));
  EXPECT_EQ(screen->errorText(),
            "\"esc%1B[31mred.txt\" could not be uploaded to Home%0ANAS: \"esc%1B[31mred.txt\" cannot be a file name on "
            "the device");
}

// The chooser of a file handed in names it as it is, on one line: never as
// markup ("<b>" shown, not bold) nor with a raw control byte, in its title,
// its toolbar and the Store button of a folder.
TEST_F(Upload, TheChooserOfAFileNamesItAsItIs) {
  if (IsSkipped()) return;
  const std::string name = "<b>bold\x1b.txt";
  const QString shown = "<b>bold%1B.txt";
  halvio::app::FileHandOff handOff(QString::fromStdString(home.path() + "/" + name), {});
  auto* devices = new halvio::app::DevicesViewController(&handOff);
  root->present(new halvio::kit::NavigationController(devices));
  QLabel* toolbar = devices->findChild<QWidget*>("chooseFolderToolbar")->findChild<QLabel*>();
  QLabel* title = nullptr;
  for (QLabel* label : devices->navigationController()->findChildren<QLabel*>())
    if (label->text() == devices->navigationController()->barTitle()) title = label;
  for (QLabel* label : {toolbar, title}) {
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().endsWith(shown)) << label->text().toStdString();
    // Drawn as text: as wide as the text itself, "<b>" included.
    EXPECT_GE(label->sizeHint().width(), QFontMetrics(label->font()).horizontalAdvance(label->text()))
        << label->text().toStdString();
  }
  saveScreenshot(host.get(), "upload-chooser-names");
}

// What an earlier run left on the device and named in its list is settled
// once the device answers over SMB (anything setting up a session): the
// temporary file the line names by the time the device made it goes. A line
// that cannot prove which file it names (the older form, a '..' segment in
// any encoding, a user name, a port, another time) or names a host that is
// none of the account's devices (its list is known: signed in) goes from
// the list and no file is touched: another client's upload, a user's own
// hidden file.
TEST_F(Upload, WhatAnEarlierRunLeftIsSettledWhenTheDeviceAnswers) {
  if (IsSkipped()) return;
  for (const char* name : {".made.txt.tmp", ".notes.txt.tmp", ".plan.txt.tmp", ".victim.txt.tmp", ".other.txt.tmp"})
    writeFile(remote(std::string("Documents/") + name), std::string(1000, 'p'));
  writeFile(remote("Documents/notes.txt"), "the user's notes");
  const std::string folder = shareUrl.toStdString() + "/Documents/";
  // The time the device gives each file, as an upload reads it once made.
  const auto createdOf = [&](const std::string& name) {
    com_tobrant::SMBFile file((folder + name).c_str(), false);
    const std::shared_ptr<com_tobrant::SMBFile> listed = halvio::backup::listedExactly(file);
    return listed ? listed->created() : boost::posix_time::ptime();
  };
  const auto line = [&](const std::string& url, const std::string& name, boost::posix_time::ptime created) {
    halvio::backup::LeftoverEntry entry;
    entry.temporaryUrl = url;
    entry.photo = name;
    entry.created = created;
    return halvio::backup::leftoverLine(entry) + "\n";
  };
  const boost::posix_time::ptime made = createdOf(".made.txt.tmp");
  ASSERT_FALSE(made.is_special());
  const std::string evil = shareUrl.toStdString() + "/Evil/";
  const std::string withUser = "smb://bob:pw@" + shareUrl.toStdString().substr(6) + "/Documents/";
  std::string at139 = shareUrl.toStdString();
  at139.insert(at139.find('/', 6), ":139");
  std::string elsewhere = shareUrl.toStdString();
  elsewhere.replace(6, elsewhere.find('/', 6) - 6, "gone-nas");
  {
    std::ofstream list(halvio::app::uploadLeftoversFile());
    list << line(folder + ".made.txt.tmp", "made.txt", made)
         << folder << ".notes.txt.tmp\n"  // the older form: the URL alone
         << folder << "notes.txt\n"
         << line(evil + "../Documents/.plan.txt.tmp", "plan.txt", createdOf(".plan.txt.tmp"))
         << line(evil + "%2E%2E/Documents/.plan.txt.tmp", "plan.txt", createdOf(".plan.txt.tmp"))
         << line(withUser + ".victim.txt.tmp", "victim.txt", createdOf(".victim.txt.tmp"))
         << line(at139 + "/Documents/.victim.txt.tmp", "victim.txt", createdOf(".victim.txt.tmp"))
         << line(folder + ".other.txt.tmp", "other.txt", createdOf(".other.txt.tmp") - boost::posix_time::seconds(1))
         << line(elsewhere + "/Documents/.made.txt.tmp", "made.txt", made)
         << "not a line of ours\n";
  }
  const std::map<std::string, std::string> before = shareNow();
  const halvio::app::UploadLeftoverWatch watch;
  // A session with the device: a folder listed.
  ASSERT_EQ(halvio::app::takenName(shareUrl.toStdString() + "/Documents", "x"), "");
  ASSERT_TRUE(halvio::kit::backgroundPool().waitForDone(30000));
  std::map<std::string, std::string> expected = before;
  expected.erase("Documents/.made.txt.tmp");
  EXPECT_EQ(shareNow(), expected);
  EXPECT_TRUE(halvio::app::uploadLeftovers().empty());
}

// A temporary file the device refuses to delete for a while (another SMB
// session holds it open sharing no delete) stays in the list, its failure
// logged once however often it is settled; once that session lets it go,
// it goes by itself, though nothing talks to the device any more.
TEST_F(Upload, ATemporaryTheDeviceRefusedForAWhileGoesByItselfOnceReleased) {
  if (IsSkipped()) return;
  writeFile(remote("Documents/.held.txt.tmp"), "another session holds this");
  const std::string folder = shareUrl.toStdString() + "/Documents/";
  com_tobrant::SMBFile file((folder + ".held.txt.tmp").c_str(), false);
  const std::shared_ptr<com_tobrant::SMBFile> listed = halvio::backup::listedExactly(file);
  ASSERT_TRUE(listed);
  halvio::backup::LeftoverEntry entry;
  entry.temporaryUrl = folder + ".held.txt.tmp";
  entry.photo = "held.txt";
  entry.created = listed->created();
  writeFile(halvio::app::uploadLeftoversFile(), halvio::backup::leftoverLine(entry) + "\n");
  // The other session's open, sharing reading only.
  const SmbdServer& smbd = bed->smbd();
  com_tobrant::AsioConnection other("smb://" + smbd.user() + ":" + smbd.password() + "@" + smbd.address() + "/" +
                                    smbd.shareName());
  other.connect();
  com_tobrant::SMBNTCreateRequest open(L"Documents\\.held.txt.tmp", com_tobrant::nt_create::kGenericRead,
                                       com_tobrant::nt_create::kShareRead, com_tobrant::nt_create::kFileOpen, 0);
  open.send(other);
  const halvio::app::UploadLeftoverWatch watch(
      halvio::backup::SettleAgainTiming{std::chrono::milliseconds(200), std::chrono::milliseconds(800)});
  // A session with the device: the settle meets the other open.
  ASSERT_EQ(halvio::app::takenName(shareUrl.toStdString() + "/Documents", "x"), "");
  ASSERT_TRUE(halvio::kit::backgroundPool().waitForDone(30000));
  ASSERT_EQ(halvio::app::uploadLeftovers().size(), 1u);
  ASSERT_TRUE(boost::filesystem::exists(remote("Documents/.held.txt.tmp")));
  // Settled again and again meanwhile, its failure is logged once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(halvio::app::settleUploadLeftovers(), 1u);
  EXPECT_EQ(halvio::app::settleUploadLeftovers(), 1u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("cannot settle"), std::string::npos) << log;
  com_tobrant::SMBCloseRequest(open.reply().fid).send(other);
  other.disconnect();
  EXPECT_TRUE(processUntil([] { return halvio::app::uploadLeftovers().empty(); }, 30000));
  EXPECT_FALSE(boost::filesystem::exists(remote("Documents/.held.txt.tmp")));
}

// A share whose access needs its own user (the account's user is refused
// there): an upload's URL carries that user, as the share's settings give
// it, the list keeps none, and the settle reaches the share with the
// credentials the Model keeps for it.
class UploadToAShareWithItsOwnUser : public Upload {
 protected:
  void adjustBed(LocalBed::Options& options) override {
    options.extraShares = {SmbdShare{"Private", {}, false, {"valid users = nobody", "force user = root"}}};
    options.extraSmbUsers = {SmbdUser{"carol", "nobody", "carol-pw"}};
  }
};

// A Replace cut off as the new file is about to take its visible name (the
// device goes away; smbd replaces in one step, so the user's file never
// leaves its name) is settled once the device is back: the user's file is
// under its name, whole, and nothing of the upload stays.
TEST_F(UploadToAShareWithItsOwnUser, AReplaceCutOffIsSettledWithTheSharesOwnCredentials) {
  if (IsSkipped()) return;
  boost::shared_ptr<Device> device = Model::instance()->devices().front();
  ASSERT_TRUE(processUntil([&] { return device->lockShare("Private").second != nullptr; }, 15000));
  std::string privateUrl;
  {
    LockedShare share = device->lockShare("Private");
    share->setCredentials("carol", "carol-pw");
    privateUrl = share->root()->url();
  }
  const std::string folder = bed->smbd().sharePath("Private") + "/Trip notes";
  boost::filesystem::create_directories(folder);
  writeFile(folder + "/readme.txt", "the user's own readme");
  writeFile(home.path() + "/readme.txt", std::string(1000, 'n'));
  bool killed = false;
  EXPECT_ANY_THROW(halvio::app::uploadWholeFile(
      home.path() + "/readme.txt", privateUrl + "/Trip%20notes", "readme.txt", halvio::app::IfNameTaken::Replace, {},
      [&](halvio::app::UploadStep step) {
        if (step == halvio::app::UploadStep::VisibleListed) killed = bed->smbd().kill();
      }));
  ASSERT_TRUE(killed);
  ASSERT_EQ(halvio::app::uploadLeftovers().size(), 2u) << "the new file's temporary and its visible name";
  for (const halvio::backup::LeftoverEntry& entry : halvio::app::uploadLeftovers())
    EXPECT_EQ(entry.temporaryUrl.find("carol"), std::string::npos) << entry.temporaryUrl;
  bed->smbd().start();
  testing::internal::CaptureStderr();
  const std::size_t left = halvio::app::settleUploadLeftovers();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(left, 0u) << log;
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"readme.txt"}) << log;
  EXPECT_EQ(readFile(folder + "/readme.txt"), "the user's own readme");
  EXPECT_EQ(log.find("Logon failure"), std::string::npos) << log;
}

TEST(UploadNames, AreCheckedAsTheDeviceWouldCheckThem) {
  for (const char* ok : {"photo.jpg", "report with spaces.txt", "\xc3\xa9t\xc3\xa9.txt", ".hidden"})
    EXPECT_TRUE(UploadViewController::isValidUploadName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\tb"})
    EXPECT_FALSE(UploadViewController::isValidUploadName(bad)) << bad;
}

// No name widens the window: a name of 255 bytes, or of 220 with blanks,
// is elided in its middle where one line is its place (the chooser's title,
// the upload screen; the whole name in its tool tip) and wrapped in the
// chooser's footer and in questions; the window keeps its width throughout.
TEST_F(Upload, ALongNameNeverWidensTheWindow) {
  if (IsSkipped()) return;
  halvio::app::TapDetectingWindow window;
  putInWindow(window);
  processFor(50);
  const int width = window.width();
  ASSERT_LE(width, 420);
  std::string blanks;
  while (blanks.size() < 216) blanks += "word ";
  blanks = blanks.substr(0, 216) + ".txt";
  for (const std::string& name : {std::string(251, 'n') + ".txt", blanks}) {
    SCOPED_TRACE(name.size());
    const QString shown = QString::fromStdString(name);
    writeFile(home.path() + "/" + name, "new");
    // The chooser of the file.
    halvio::app::FileHandOff handOff(QString::fromStdString(home.path() + "/" + name), {});
    auto* devices = new halvio::app::DevicesViewController(&handOff);
    root->present(new halvio::kit::NavigationController(devices));
    processFor(50);
    EXPECT_EQ(window.width(), width) << "the chooser";
    auto* title = devices->navigationController()->findChild<halvio::kit::ElidedLabel*>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->fullText(), "Choose a device for " + shown);
    EXPECT_TRUE(title->isElided());
    EXPECT_TRUE(title->text().startsWith("Choose a device for")) << title->text().toStdString();
    EXPECT_EQ(title->toolTip(), title->fullText());
    EXPECT_EQ(devices->toolbarTitle(), "Choose a device for " + shown) << "the footer holds it whole";
    saveScreenshot(&window, "upload-long-name-chooser-" + std::to_string(name.size()));
    devices->dismiss();
    processFor(50);

    // The question about a file of the name, and the finished screen.
    writeFile(remote("Documents/" + name), "old");
    UploadViewController* screen = upload(name, "Documents");
    QSignalSpy asked(screen, &UploadViewController::nameQuestionAsked);
    ASSERT_TRUE(asked.wait(15000));
    QDialog* question = screen->nameQuestion();
    ASSERT_NE(question, nullptr);
    processFor(50);
    EXPECT_EQ(window.width(), width) << "the question";
    EXPECT_LE(question->frameGeometry().width(), question->screen()->availableGeometry().width());
    auto* message = question->findChild<QLabel*>("alertMessage");
    EXPECT_TRUE(message->wordWrap());
    EXPECT_LE(message->minimumSizeHint().width(), width) << "wrapped at any width";
    EXPECT_TRUE(halvio::kit::withoutBreaks(message->text()).contains("\"" + shown + "\""));
    saveScreenshot(question, "upload-long-name-question-" + std::to_string(name.size()));
    QTest::keyClick(question->focusWidget(), Qt::Key_Tab);
    QTest::keyClick(question->focusWidget(), Qt::Key_Return);  // Replace
    ASSERT_TRUE(processUntil([&] { return screen->finished(); }, 20000));
    processFor(50);
    EXPECT_EQ(window.width(), width) << "the finished screen";
    auto* fileName = screen->findChild<halvio::kit::ElidedLabel*>("fileNameView");
    ASSERT_NE(fileName, nullptr);
    EXPECT_EQ(fileName->fullText(), shown);
    EXPECT_TRUE(fileName->isElided());
    EXPECT_EQ(fileName->toolTip(), shown);
    saveScreenshot(&window, "upload-long-name-finished-" + std::to_string(name.size()));
    screen->doneItem()->trigger();
    processFor(50);
    EXPECT_EQ(window.width(), width);
    boost::filesystem::remove(remote("Documents/" + name));
  }
}

// An upload that ends behind a second file's chooser leaves the focus where
// the user is: in the chooser, whose keys go on working (Escape cancels
// it); the finished screen has Done focused once it is in front again.
TEST_F(Upload, AnUploadThatEndsBehindAChooserLeavesItTheFocus) {
  if (IsSkipped()) return;
  halvio::app::TapDetectingWindow window;
  putInWindow(window);
  writeFile(home.path() + "/first.txt", "first");
  writeFile(home.path() + "/second.txt", "second");
  // The second file's chooser comes over the upload before it can end.
  UploadViewController* screen = upload("first.txt", "Documents");
  QSignalSpy ended(screen, &UploadViewController::uploadEnded);
  halvio::app::FileHandOff handOff(QString::fromStdString(home.path() + "/second.txt"), {});
  auto* devices = new halvio::app::DevicesViewController(&handOff);
  auto* chooser = new halvio::kit::NavigationController(devices);
  root->present(chooser);
  ASSERT_EQ(ended.count(), 0);
  ASSERT_TRUE(chooser->isAncestorOf(QApplication::focusWidget())) << "the chooser in front has the focus";
  ASSERT_TRUE(ended.wait(20000));
  EXPECT_EQ(ended.front().front().toString(), "");
  processFor(50);
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(chooser->isAncestorOf(focused)) << "focus on " << focused->metaObject()->className() << " "
                                               << focused->objectName().toStdString();
  QTest::keyClick(focused, Qt::Key_Escape);  // cancels the chooser
  ASSERT_TRUE(processUntil([&] { return halvio::kit::ModalHost::of(screen)->top() != chooser; }, 5000));
  processFor(50);
  EXPECT_TRUE(screen->isVisible()) << "the finished upload in front again";
  EXPECT_EQ(QApplication::focusWidget(), screen->navigationController()->rightButton()) << "Done has the focus";
  EXPECT_EQ(screen->navigationController()->rightButton()->defaultAction(), screen->doneItem());
}

}  // namespace
}  // namespace halvio::test
