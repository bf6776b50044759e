// The upload of a local file into a device's folder against a real smbd
// (NT1) of its own on 127.0.0.9, reached as the device "home-nas" with the
// account's credentials, as the application reaches its devices: the file
// takes its name only when whole. A copy cut off by the device (smbd killed
// midway) leaves no file under the name and an older file of that name as it
// was, and its temporary file goes once the device is back; a file of the
// same name (in any letter case) is replaced only when asked, else the new
// one takes the next numbered name; a stopped copy and a folder in the way
// leave the folder as it was. The list of uploads under way outlives a kill
// (SIGKILL at each step of an upload, in a child process) and is settled at
// the device's next answer; SIGTERM ends an upload as a cancel does. A
// Replace takes the name in one step on smbd (the user's file never moved);
// on a device that refuses that (smbd behind a relay that refuses the
// level) it goes in steps, only where the folder holds one file of the name,
// and a refused step gives the old file its name back before the error.
//
// The cases that fork do so from a test process whose only other process is
// smbd and which has started no thread (CTest runs each case on its own), so
// nothing a thread held is left locked in the child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "app/kit/background_pool.h"
#include "app/screens/upload_leftovers.h"
#include "app/screens/whole_file_upload.h"
#include "app/shell/stop_signals.h"
#include "peers/smbd_server.h"
#include "doubles/smb1/smb1_relay.h"
#include "peers/temp_dir.h"
#include "smb/device_connection.h"
#include "smb/device_directory.h"
#include "support/forked_child.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;
using halvio::app::IfNameTaken;
using halvio::app::settleUploadLeftovers;
using halvio::app::takenName;
using halvio::app::UploadStep;
using halvio::app::uploadLeftovers;
using halvio::app::uploadWholeFile;

constexpr char kDevice[] = "home-nas";
// Where the device that does not replace in one step listens (a relay in
// front of the same smbd).
constexpr char kRefusingAddress[] = "127.0.0.10";

// The one device the application knows here: its key, the smbd's address
// and the account's credentials.
class OneDevice : public DeviceDirectory {
 public:
  OneDevice(std::string address, Account account) : m_address(std::move(address)), m_account(std::move(account)) {}
  std::shared_ptr<Entry> find(const std::string& key) override {
    return key == kDevice ? std::make_shared<Known>(m_address) : nullptr;
  }
  Account account() override { return m_account; }

 private:
  class Known : public Entry {
   public:
    explicit Known(std::string address) : m_address(std::move(address)) {}
    std::string smbUser() const override { return {}; }
    void connect() override {}
    std::string address() const override { return m_address; }

   private:
    std::string m_address;
  };
  std::string m_address;
  Account m_account;
};

class WholeFileUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options;
    options.address = "127.0.0.9";
    smbd = std::make_unique<SmbdServer>(options);
    fs::create_directories(smbd->sharePath() + "/Trip notes");
    smbd->start();
    ::setenv("HALVIO_HOME", (home.path() + "/data").c_str(), 1);
    installDeviceConnections();
    useDevice(smbd->address());
    folderUrl = std::string("smb://") + kDevice + "/" + smbd->shareName() + "/Trip%20notes";
  }
  void TearDown() override {
    if (!smbd) return;
    relay.reset();
    useDevice(smbd->address());
    // Nothing of one case is left for the next.
    if (!smbd->running()) smbd->start();
    settleUploadLeftovers();
    DeviceDirectory::install(nullptr);
    ::unsetenv("HALVIO_HOME");
  }

  // The device at address (its connections made from now on go there).
  void useDevice(const std::string& address) {
    DeviceDirectory::install(
        std::make_shared<OneDevice>(address, DeviceDirectory::Account{smbd->user(), smbd->password()}));
  }
  // From now on the device refuses the pass-through rename (announcing the
  // level or not): a replace goes in steps.
  void refuseOneStep(bool announced = true) {
    Smb1RefusingRelay::Options options;
    options.address = kRefusingAddress;
    options.serverAddress = smbd->address();
    options.announcePassThrough = announced;
    relay = std::make_unique<Smb1RefusingRelayProcess>(options);
    useDevice(kRefusingAddress);
  }

  std::string remote(const std::string& name) const { return smbd->sharePath() + "/Trip notes/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(smbd->sharePath() + "/Trip notes"))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Every file of the folder with a digest of its bytes.
  std::map<std::string, std::string> folderNow() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : names()) files[name] = digest(readFile(remote(name)));
    return files;
  }
  // The bytes' size and FNV-1a hash, short enough for a failure's message.
  static std::string digest(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return std::to_string(bytes.size()) + " bytes, " + std::to_string(hash);
  }
  std::string local(const std::string& name, const std::string& content) {
    const std::string path = home.path() + "/" + name;
    writeFile(path, content);
    return path;
  }

  TempDir home{"halvio-whole-upload"};
  std::unique_ptr<SmbdServer> smbd;
  std::unique_ptr<Smb1RefusingRelayProcess> relay;
  std::string folderUrl;
};

TEST_F(WholeFileUpload, ACopyCutOffByTheDeviceNeverTakesTheNameAndItsTemporaryGoesWhenTheDeviceIsBack) {
  if (IsSkipped()) return;
  writeFile(remote("bigup.bin"), "the older file");
  const std::string path = local("bigup.bin", std::string(48 << 20, 'u'));
  bool killed = false;
  EXPECT_ANY_THROW(uploadWholeFile(path, folderUrl, "bigup.bin", IfNameTaken::Replace,
                                   [&](std::uint64_t written, std::uint64_t) {
                                     if (written > 0 && !killed) killed = smbd->kill();  // the device goes away midway
                                     return true;
                                   }));
  ASSERT_TRUE(killed);
  EXPECT_EQ(readFile(remote("bigup.bin")), "the older file") << "the name keeps the older file, whole";
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], ".bigup.bin.tmp") << "the cut-off copy is under its temporary name only";
  EXPECT_LT(fs::file_size(remote(".bigup.bin.tmp")), 48u << 20);
  ASSERT_EQ(uploadLeftovers().size(), 1u) << "the list names it, without a password";
  EXPECT_EQ(uploadLeftovers()[0].temporaryUrl, folderUrl + "/.bigup.bin.tmp");

  EXPECT_EQ(settleUploadLeftovers(), 1u) << "the device is still away: kept for later";
  smbd->start();
  EXPECT_EQ(settleUploadLeftovers(), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"bigup.bin"});
  EXPECT_EQ(readFile(remote("bigup.bin")), "the older file");
  EXPECT_FALSE(fs::exists(halvio::app::uploadLeftoversFile())) << "an empty list is no file";
}

TEST_F(WholeFileUpload, TheNextUploadToTheDeviceRemovesWhatACutOffOneLeft) {
  if (IsSkipped()) return;
  const std::string path = local("notes.txt", std::string(32 << 20, 'n'));
  bool killed = false;
  EXPECT_ANY_THROW(uploadWholeFile(path, folderUrl, "notes.txt", IfNameTaken::KeepBoth,
                                   [&](std::uint64_t written, std::uint64_t) {
                                     if (written > 0 && !killed) killed = smbd->kill();
                                     return true;
                                   }));
  ASSERT_TRUE(killed);
  EXPECT_EQ(names(), std::vector<std::string>{".notes.txt.tmp"});
  smbd->start();
  EXPECT_EQ(uploadWholeFile(local("other.txt", "other"), folderUrl, "other.txt", IfNameTaken::KeepBoth, {}), "other.txt");
  EXPECT_EQ(names(), std::vector<std::string>{"other.txt"});
  EXPECT_TRUE(uploadLeftovers().empty());
}

// A file of the name, in any letter case, is named as the folder lists it;
// Replace puts the whole new file in its place, Keep both puts the new one
// under the first numbered name the folder does not hold (in any case).
TEST_F(WholeFileUpload, AFileOfTheNameIsReplacedWhenAskedElseTheUploadTakesTheNextFreeName) {
  if (IsSkipped()) return;
  const struct {
    std::vector<std::string> existing;  // the folder's files, each holding "old"
    IfNameTaken ifTaken;
    const char* taken;   // what takenName says
    const char* stored;  // the name the upload took
    const char* listed;  // the name the folder lists for it
  } cases[] = {
      {{}, IfNameTaken::KeepBoth, "", "report.txt", "report.txt"},
      {{"report.txt"}, IfNameTaken::Replace, "report.txt", "report.txt", "report.txt"},
      // The device keeps the letter case of the name it held: the file
      // took that name.
      {{"REPORT.TXT"}, IfNameTaken::Replace, "REPORT.TXT", "REPORT.TXT", "REPORT.TXT"},
      {{"report.txt"}, IfNameTaken::KeepBoth, "report.txt", "report (1).txt", "report (1).txt"},
      {{"REPORT.TXT", "Report (1).txt"}, IfNameTaken::KeepBoth, "REPORT.TXT", "report (2).txt", "report (2).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.existing) + " " + c.stored);
    std::map<std::string, std::string> expected;
    for (const std::string& name : c.existing) {
      writeFile(remote(name), "old");
      if (c.ifTaken == IfNameTaken::KeepBoth) expected[name] = digest("old");
    }
    EXPECT_EQ(takenName(folderUrl, "report.txt"), c.taken);
    const std::string content(3 << 20, 'r');
    EXPECT_EQ(uploadWholeFile(local("report.txt", content), folderUrl, "report.txt", c.ifTaken, {}), c.stored);
    expected[c.listed] = digest(content);
    EXPECT_EQ(folderNow(), expected) << "nothing else changed, nothing hidden left";
    EXPECT_TRUE(uploadLeftovers().empty());
    for (const std::string& name : names()) fs::remove(remote(name));
  }
}

TEST_F(WholeFileUpload, AStoppedCopyAndAFolderInTheWayLeaveTheFolderAsItWas) {
  if (IsSkipped()) return;
  writeFile(remote("movie.mp4"), "older");
  const std::string path = local("movie.mp4", std::string(16 << 20, 'm'));
  try {
    uploadWholeFile(path, folderUrl, "movie.mp4", IfNameTaken::Replace,
                    [](std::uint64_t written, std::uint64_t) { return written == 0; });
    ADD_FAILURE() << "a stopped copy ends as a cancellation";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"movie.mp4"});
  EXPECT_EQ(readFile(remote("movie.mp4")), "older");

  fs::create_directories(remote("Photos"));
  for (const IfNameTaken ifTaken : {IfNameTaken::Replace, IfNameTaken::KeepBoth}) {
    try {
      uploadWholeFile(local("Photos", "x"), folderUrl, "Photos", ifTaken, {});
      ADD_FAILURE() << "a folder of the name refuses the upload";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("folder named \"Photos\""), std::string::npos) << e.what();
    }
  }
  EXPECT_ANY_THROW(takenName(folderUrl, "photos"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Photos", "movie.mp4"}));
  EXPECT_TRUE(uploadLeftovers().empty());
}

// A list the upload cannot write refuses the upload before anything is on
// the device.
TEST_F(WholeFileUpload, AListThatCannotBeWrittenRefusesTheUpload) {
  if (IsSkipped()) return;
  const std::string list = halvio::app::uploadLeftoversFile();
  fs::create_directories(list + ".new");  // where the list is written first
  try {
    uploadWholeFile(local("a.txt", "a"), folderUrl, "a.txt", IfNameTaken::KeepBoth, {});
    ADD_FAILURE() << "uploaded without a list";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("the list of uploads under way cannot be written: " + list + ".new"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(names().empty());
}

// The process dies (SIGKILL) at each moment of an upload that replaces a
// file, in one step (smbd) and in steps (a device that refuses the level):
// the list names what is on the device, and once the device answers the
// folder holds the file of the name once, whole, old or new, and nothing
// hidden; the other files stay as they were. In one step the name holds the
// old file or the new one at every moment, never neither.
TEST_F(WholeFileUpload, AKillAtAnyMomentIsSettledAtTheDevicesNextAnswer) {
  if (IsSkipped()) return;
  const struct {
    const char* moment;
    bool inSteps;                    // the device refuses the one-step rename
    std::optional<UploadStep> step;  // none: while the temporary file is written
    bool replaced;                   // the name holds the new file afterwards (in the letter case the device kept)
  } rows[] = {
      {"the temporary file listed, not made", false, UploadStep::TemporaryListed, false},
      {"while the temporary file is written", false, std::nullopt, false},
      {"the temporary file whole, not renamed", false, UploadStep::Written, false},
      {"its visible name listed", false, UploadStep::VisibleListed, false},
      {"the file under its visible name", false, UploadStep::MadeVisible, false},
      {"the new file renamed over the old one", false, UploadStep::Replaced, true},
      {"in steps: the temporary file whole", true, UploadStep::Written, false},
      {"in steps: the file to replace listed, not moved", true, UploadStep::AsideListed, false},
      {"in steps: the file to replace moved aside", true, UploadStep::MovedAside, false},
      {"in steps: the new file renamed, the old one not removed", true, UploadStep::Renamed, true},
  };
  const std::string newContent(4 << 20, 'n');
  const std::string oldContent = "the user's own readme, 32 bytes";
  // With a stray hidden file under the temporary's name (another computer's
  // upload cut off), the upload's temporary takes the next name: neither is
  // taken for the other.
  for (const bool inSteps : {false, true}) {
    if (inSteps) refuseOneStep();
    for (const bool stray : {false, true})
      for (const auto& row : rows) {
        if (row.inSteps != inSteps) continue;
        const std::string name = stray ? "readme.txt" : "README.TXT";
        const std::string path = local(name, newContent);
        SCOPED_TRACE(std::string(row.moment) + (stray ? ", a stray .readme.txt.tmp there" : ""));
        writeFile(remote("readme.txt"), oldContent);
        writeFile(remote("other.txt"), "another file");
        if (stray) writeFile(remote(".readme.txt.tmp"), "another computer's upload");
        const std::map<std::string, std::string> before = folderNow();
        const ChildEnd end = inChild([&](const Say& say) {
          uploadWholeFile(
              path, folderUrl, name, IfNameTaken::Replace,
              [&](std::uint64_t written, std::uint64_t) {
                if (!row.step && written > 0) ::raise(SIGKILL);
                return true;
              },
              [&](UploadStep step) {
                if (row.step == step) ::raise(SIGKILL);
              });
          say("the upload ended");
          ::_exit(0);
        });
        ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.said;
        EXPECT_FALSE(readFile(halvio::app::uploadLeftoversFile()).empty()) << "the list outlived the kill";
        if (!inSteps) {
          const std::string now = readFile(remote("readme.txt"));
          EXPECT_TRUE(now == oldContent || now == newContent) << "the name holds the old file or the new one";
        }

        // The device answers again (a child of its own, as the next start).
        const ChildEnd settled = inChild([](const Say& say) {
          say(std::to_string(settleUploadLeftovers()));
          ::_exit(0);
        });
        EXPECT_EQ(settled.said, "0\n") << "entries left";
        std::map<std::string, std::string> expected = before;
        if (row.replaced) {
          expected["readme.txt"] = digest(newContent);
        }
        EXPECT_EQ(folderNow(), expected);
        for (const std::string& left : names()) fs::remove(remote(left));
      }
  }
}

// Names a letter case apart are two files of their own (other programs write
// to the same disk): a Replace replaces the file of exactly its name and
// leaves the other as it is, in one step. A device that replaces only in
// steps replaces neither (moving one aside could not give it back), and the
// name no file has exactly, which the device takes for both, is replaced in
// neither way. Nothing hidden is left, the list is empty.
TEST_F(WholeFileUpload, AReplaceBesideANameOfAnotherLetterCaseTouchesOnlyItsOwnFile) {
  if (IsSkipped()) return;
  for (const bool inSteps : {false, true}) {
    if (inSteps) refuseOneStep();
    const struct {
      const char* upload;
      const char* replaced;  // the file that holds the new bytes afterwards, none: the upload is refused
    } rows[] = {
        {"Report.txt", inSteps ? nullptr : "Report.txt"},
        {"report.txt", inSteps ? nullptr : "report.txt"},
        {"REPORT.TXT", nullptr},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.upload) + (inSteps ? " in steps" : " in one step"));
      writeFile(remote("Report.txt"), "the user's Report");
      writeFile(remote("report.txt"), "another program's report");
      std::map<std::string, std::string> expected = folderNow();
      const std::string content(1 << 20, 'R');
      try {
        EXPECT_EQ(uploadWholeFile(local(row.upload, content), folderUrl, row.upload, IfNameTaken::Replace, {}),
                  row.replaced ? row.replaced : "(refused)");
        if (row.replaced) expected[row.replaced] = digest(content);
      } catch (const std::exception& e) {
        EXPECT_EQ(row.replaced, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"Report.txt\" and \"report.txt\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("nothing was replaced"), std::string::npos) << e.what();
      }
      EXPECT_EQ(folderNow(), expected) << "nothing else changed, nothing hidden left";
      EXPECT_TRUE(uploadLeftovers().empty());
      for (const std::string& name : names()) fs::remove(remote(name));
    }
  }
}

// A device that does not replace in one step: the old file is moved aside,
// the new one takes its name and the old one goes; whether the device does
// not announce the level or refuses it, the result is the same.
TEST_F(WholeFileUpload, ADeviceThatRefusesTheOneStepReplaceGetsTheReplaceInSteps) {
  if (IsSkipped()) return;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announces the level, refuses it" : "does not announce the level");
    relay.reset();
    refuseOneStep(announced);
    writeFile(remote("notes.txt"), "old notes");
    writeFile(remote("other.txt"), "other");
    const std::string content(2 << 20, 'N');
    EXPECT_EQ(uploadWholeFile(local("notes.txt", content), folderUrl, "notes.txt", IfNameTaken::Replace, {}),
              "notes.txt");
    EXPECT_EQ(folderNow(), (std::map<std::string, std::string>{{"notes.txt", digest(content)},
                                                               {"other.txt", digest("other")}}));
    EXPECT_TRUE(uploadLeftovers().empty());
    for (const std::string& name : names()) fs::remove(remote(name));
  }
}

// In steps, a rename of the new file the device refuses (its temporary file
// deleted by another computer, a file of the name that came meanwhile, the
// connection cut) gives the old file its name back before the error is
// shown, or, with another file under the name, the first free numbered
// name: never hidden, never deleted; the error says where it is.
TEST_F(WholeFileUpload, ARefusedRenameInStepsGivesTheOldFileItsNameBackBeforeTheError) {
  if (IsSkipped()) return;
  refuseOneStep();
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // once the old file is moved aside
    std::map<std::string, std::string> after;
    const char* says;
  } rows[] = {
      {"the new file deleted by another computer", [&] { fs::remove(remote(".readme.txt.tmp")); },
       {{"readme.txt", digest("old readme")}}, "\"readme.txt\" is as it was"},
      {"a file of the name in another letter case came", [&] { writeFile(remote("README.txt"), "came meanwhile"); },
       {{"README.txt", digest("came meanwhile")}, {"readme (1).txt", digest("old readme")}},
       "\"readme.txt\" is now \"readme (1).txt\""},
      {"the connection cut", [&] {
         smbd->kill();
         smbd->start();
       },
       {{"readme.txt", digest("old readme")}}, "\"readme.txt\" is as it was"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(remote("readme.txt"), "old readme");
    try {
      uploadWholeFile(local("readme.txt", "new readme"), folderUrl, "readme.txt", IfNameTaken::Replace, {},
                      [&](UploadStep step) {
                        if (step == UploadStep::MovedAside) row.meanwhile();
                      });
      ADD_FAILURE() << "uploaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(folderNow(), row.after);
    EXPECT_TRUE(uploadLeftovers().empty());
    for (const std::string& name : names()) fs::remove(remote(name));
  }
}

// SIGTERM in the middle of an upload ends the program as its end does (the
// stop reaches the copy at its next block, which removes what it wrote),
// with 128 + 15; the folder is as it was and the list is empty.
TEST_F(WholeFileUpload, SigtermEndsARunningUploadAsACancelDoes) {
  if (IsSkipped()) return;
  writeFile(remote("big.bin"), "older");
  const std::map<std::string, std::string> before = folderNow();
  const std::string path = local("big.bin", std::string(256 << 20, 'b'));
  bool sent = false;
  const ChildEnd end = inChild(
      [&](const Say& say) {
        int argc = 1;
        char name[] = "child";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        const halvio::app::StopSignals stop([](int sig) { QCoreApplication::exit(128 + sig); });
        halvio::kit::startWorkerThread([&] {
          try {
            uploadWholeFile(path, folderUrl, "big.bin", IfNameTaken::Replace,
                            [&, once = true](std::uint64_t written, std::uint64_t) mutable {
                              if (written > 0 && once) say("writing");
                              once = once && written == 0;
                              return !halvio::kit::backgroundStopRequested();
                            });
            say("whole");
          } catch (const std::exception& e) {
            say(std::string("ended: ") + e.what());
          }
          // Ended by itself (or the stop): the event loop too.
          QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        });
        const int status = app.exec();
        const bool ended = halvio::kit::finishBackgroundWork(std::chrono::seconds(30));
        ::_exit(ended ? status : 7);
      },
      [&](pid_t child, const std::string& line) {
        if (line == "writing" && !sent) sent = ::kill(child, SIGTERM) == 0;
      });
  ASSERT_TRUE(sent) << end.said;
  ASSERT_TRUE(WIFEXITED(end.status)) << end.said;
  EXPECT_EQ(WEXITSTATUS(end.status), 128 + SIGTERM) << end.said;
  EXPECT_NE(end.said.find("ended: "), std::string::npos) << end.said;
  EXPECT_EQ(folderNow(), before);
  EXPECT_TRUE(uploadLeftovers().empty());
}

// A second stop signal ends the process at once, by that signal (a stop that
// hangs can still be forced).
TEST(StopSignals, ASecondSignalEndsTheProcessAtOnce) {
  const ChildEnd end = inChild([](const Say& say) {
    int argc = 1;
    char name[] = "child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int stops = 0;
    const halvio::app::StopSignals stop([&](int) { ++stops; });
    if (!stop.installed()) ::_exit(5);
    ::raise(SIGTERM);  // handled: the event loop would be told
    say("survived the first");
    ::raise(SIGTERM);
    say("survived the second");
    ::_exit(0);
  });
  EXPECT_EQ(end.said, "survived the first\n");
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM) << end.status;
}

}  // namespace
}  // namespace halvio::test
