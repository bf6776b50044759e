// SMBFile, SMBShare and the share enumerations against a real smbd (NT1).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <sstream>

#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "smb/asio_connection.h"
#include "smb/close.h"
#include "smb/delete.h"
#include "smb/lanman.h"
#include "smb/nt_create.h"
#include "smb/negotiate.h"
#include "smb/request_window.h"
#include "smb/set_path_information.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/smb_status.h"
#include "smb/srvsvc.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::readFile;
using halvio::test::SmbdOptions;
using halvio::test::SmbdServer;
namespace fs = boost::filesystem;

namespace {

std::string shareUrl(const SmbdServer& server, const std::string& rest = "") {
  return "smb://" + server.user() + ":" + server.password() + "@" + server.address() + "/" + server.shareName() +
         rest;
}

void writeLocal(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class SmbdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!halvio::test::privateNetwork()) GTEST_SKIP() << "needs a private network namespace";
    server_ = std::make_unique<SmbdServer>();
    server_->start();
    temp_ = fs::temp_directory_path() / fs::unique_path("smbfile-%%%%%%%%");
    fs::create_directories(temp_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    if (!temp_.empty()) fs::remove_all(temp_, ec);
  }
  std::string local(const std::string& name) const { return (temp_ / name).string(); }

  std::unique_ptr<SmbdServer> server_;
  fs::path temp_;
};

TEST_F(SmbdFiles, FolderOf500LongNamesListsCompletelyWithoutDotEntries) {
  const std::string folder = server_->sharePath() + "/many";
  fs::create_directories(folder);
  for (int i = 0; i < 500; ++i) {
    std::string name = std::to_string(i);
    name += std::string(200 - name.size(), 'x');
    writeLocal(folder + "/" + name, "");
  }
  SMBFile dir(shareUrl(*server_, "/many").c_str(), true);
  std::vector<std::shared_ptr<SMBFile>> out;
  dir.listFiles(out, "*");
  ASSERT_EQ(out.size(), 500u);
  std::set<std::string> names;
  for (const auto& entry : out) {
    EXPECT_EQ(entry->path().rfind("many/", 0), 0u) << entry->path();
    const std::string name = fileNameFromPath(entry->path());
    EXPECT_EQ(name.size(), 200u);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 500u);
}

TEST_F(SmbdFiles, ListingOrderFoldersFirstThenBytes) {
  const std::string root = server_->sharePath();
  fs::create_directories(root + "/b");
  fs::create_directories(root + "/A");
  writeLocal(root + "/a.txt", "1");
  writeLocal(root + "/B.txt", "2");
  SMBFile share(shareUrl(*server_).c_str(), true);
  EXPECT_TRUE(share.exists());
  std::vector<std::shared_ptr<SMBFile>> out;
  share.listFiles(out, "*");
  std::vector<std::string> names;
  for (const auto& entry : out) names.push_back(entry->path());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "B.txt", "a.txt"}));
  SMBFile file(shareUrl(*server_, "/a.txt").c_str(), false);
  std::vector<std::shared_ptr<SMBFile>> none;
  file.listFiles(none, "*");
  EXPECT_TRUE(none.empty());
}

TEST_F(SmbdFiles, UploadAndDownloadOf200KBAreByteIdentical) {
  const std::string content = randomBytes(200 * 1024);
  writeLocal(local("up.bin"), content);
  SMBFile remote(shareUrl(*server_, "/up.bin").c_str(), false);
  uint64_t lastDone = 0;
  remote.upload(local("up.bin"), false, [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, content.size());
    lastDone = done;
    return true;
  });
  EXPECT_EQ(lastDone, content.size());
  EXPECT_EQ(readFile(server_->sharePath() + "/up.bin"), content);

  SMBFile again(shareUrl(*server_, "/up.bin").c_str(), false);
  again.download(local("down.bin"), [](uint64_t, uint64_t) { return true; });
  EXPECT_EQ(again.size(), content.size());
  EXPECT_EQ(readFile(local("down.bin")), content);

  std::string ranged;
  again.open(false);
  again.read(1000, 70000, [&](uint64_t n, const uint8_t* bytes) {
    ranged.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  }, 0);
  again.close();
  EXPECT_EQ(ranged, content.substr(1000, 70000));
}

TEST_F(SmbdFiles, WriteCreatesMissingParentsOrRefuses) {
  fs::create_directories(server_->sharePath() + "/a");
  writeLocal(local("f"), "deep");
  SMBFile refused(shareUrl(*server_, "/a/b/c/f").c_str(), false);
  try {
    refused.upload(local("f"), false, {});
    ADD_FAILURE() << "wrote without parents";
  } catch (const SMBError& e) {
    EXPECT_STREQ(e.what(), "Parent directory does not exist");
  }
  SMBFile deep(shareUrl(*server_, "/a/b/c/f").c_str(), false);
  deep.upload(local("f"), true, {});
  EXPECT_EQ(readFile(server_->sharePath() + "/a/b/c/f"), "deep");
  EXPECT_TRUE(deep.exists());
  EXPECT_EQ(deep.size(), 4u);
}

TEST_F(SmbdFiles, CreateRenameSetInformationAndRemove) {
  SMBFile folder(shareUrl(*server_, "/photos").c_str(), true);
  folder.createDirectory();
  EXPECT_TRUE(fs::is_directory(server_->sharePath() + "/photos"));
  try {
    folder.createDirectory();
    ADD_FAILURE() << "created twice";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), int64_t{status::kObjectNameCollision});
  }
  writeLocal(local("p"), "pic");
  // The way a backup stores a file: written hidden under a temporary name,
  // renamed into place, then made a normal file.
  SMBFile hidden(shareUrl(*server_, "/photos/.a.jpg").c_str(), false);
  hidden.setAttributes(0x02);
  hidden.upload(local("p"), false, {});
  SMBFile check(shareUrl(*server_, "/photos/.a.jpg").c_str(), false);
  ASSERT_TRUE(check.exists());
  EXPECT_EQ(check.attributes() & 0x02, 0x02) << std::hex << check.attributes();
  const SMBFile renamed = hidden.rename("b.jpg", true);
  EXPECT_EQ(renamed.path(), "photos/b.jpg");
  EXPECT_TRUE(fs::exists(server_->sharePath() + "/photos/b.jpg"));
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/photos/.a.jpg"));
  SMBFile b(shareUrl(*server_, "/photos/b.jpg").c_str(), false);
  ASSERT_TRUE(b.exists());
  EXPECT_EQ(b.attributes() & 0x02, 0x02) << "the rename kept the hidden bit";
  b.setAttributes(0);  // sent as 0x80, normal
  EXPECT_NO_THROW(b.setInformation());
  EXPECT_TRUE(b.exists());
  EXPECT_EQ(b.attributes(), 0x80) << std::hex << b.attributes();
  EXPECT_EQ(readFile(server_->sharePath() + "/photos/b.jpg"), "pic");
  b.remove();
  EXPECT_FALSE(b.exists());
  folder.remove();
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/photos"));
}

// The times in a create's reply are the ones every listing gives after it,
// also once the file is renamed: a backup that takes its temporary file's
// creation time from the reply knows the file by it later.
TEST_F(SmbdFiles, ACreatesReplyGivesTheTimesAListingGivesAfterIt) {
  SMBFile made(shareUrl(*server_, "/.made.jpg.tmp").c_str(), false);
  made.setAttributes(0x02);
  made.ntCreate(nt_create::kGenericWrite, nt_create::kShareRead, nt_create::kFileCreate);
  made.close();
  ASSERT_FALSE(made.created().is_special());
  ASSERT_FALSE(made.written().is_special());
  SMBFile listed(shareUrl(*server_, "/.made.jpg.tmp").c_str(), false);
  ASSERT_TRUE(listed.exists());
  EXPECT_EQ(listed.created(), made.created());
  EXPECT_EQ(listed.written(), made.written());
  listed.rename("made.jpg", true);
  SMBFile final(shareUrl(*server_, "/made.jpg").c_str(), false);
  ASSERT_TRUE(final.exists());
  EXPECT_EQ(final.created(), made.created());
}

// A rename that replaces: the file takes the name the folder lists in one
// step, the old file under it is gone, a file of another letter case stays
// as it is, and the new file keeps its creation time under the name. A
// hidden file (a dot name) is refused as not there, both files untouched.
// A plain rename (SMB_COM_RENAME, paths from the share's root) takes a
// hidden file out of a hidden folder into its parent within one share, keeps
// its creation time, and refuses a name already taken (in any letter case),
// leaving both files as they were.
TEST_F(SmbdFiles, APlainRenameMovesAHiddenFileOutOfAHiddenFolderWithinTheShare) {
  const std::string folder = server_->sharePath() + "/Backup";
  fs::create_directories(folder + "/.uploads");
  SMBFile made(shareUrl(*server_, "/Backup/.uploads/.IMG_0001.JPG.tmp").c_str(), false);
  made.ntCreate(nt_create::kGenericWrite, nt_create::kShareRead, nt_create::kFileCreate);
  made.close();
  halvio::test::writeFile(folder + "/.uploads/.IMG_0001.JPG.tmp", "photo");
  const SMBFile moved = made.rename("Backup/IMG_0001.JPG", false);
  EXPECT_EQ(readFile(folder + "/IMG_0001.JPG"), "photo");
  EXPECT_FALSE(fs::exists(folder + "/.uploads/.IMG_0001.JPG.tmp"));
  SMBFile listed(shareUrl(*server_, "/Backup/IMG_0001.JPG").c_str(), false);
  ASSERT_TRUE(listed.exists());
  EXPECT_EQ(listed.created(), made.created());

  halvio::test::writeFile(folder + "/.uploads/.img_0001.jpg.tmp", "another");
  EXPECT_THROW(SMBFile(shareUrl(*server_, "/Backup/.uploads/.img_0001.jpg.tmp").c_str(), false)
                   .rename("Backup/img_0001.jpg", false),
               SMBError);
  EXPECT_EQ(readFile(folder + "/IMG_0001.JPG"), "photo");
  EXPECT_EQ(readFile(folder + "/.uploads/.img_0001.jpg.tmp"), "another");
  (void)moved;
}

TEST_F(SmbdFiles, ARenameReplacingTakesTheExactNameInOneStep) {
  const std::string sub = server_->sharePath() + "/sub";
  fs::create_directories(sub);
  halvio::test::writeFile(sub + "/Target2.txt", "old Target");
  halvio::test::writeFile(sub + "/target2.txt", "old target");
  SMBFile made(shareUrl(*server_, "/sub/upload.part").c_str(), false);
  made.ntCreate(nt_create::kGenericWrite, nt_create::kShareRead, nt_create::kFileCreate);
  made.close();
  halvio::test::writeFile(sub + "/upload.part", "new bytes");
  const SMBFile renamed = made.renameReplacing("Target2.txt");
  EXPECT_EQ(renamed.path(), "sub/Target2.txt");
  EXPECT_EQ(readFile(sub + "/Target2.txt"), "new bytes");
  EXPECT_EQ(readFile(sub + "/target2.txt"), "old target") << "another letter case is another file";
  EXPECT_FALSE(fs::exists(sub + "/upload.part"));
  SMBFile listed(shareUrl(*server_, "/sub/Target2.txt").c_str(), false);
  ASSERT_TRUE(listed.exists());
  EXPECT_EQ(listed.created(), made.created()) << "the new file under the name is known by its creation time";

  halvio::test::writeFile(sub + "/.hidden.tmp", "hidden");
  try {
    SMBFile(shareUrl(*server_, "/sub/.hidden.tmp").c_str(), false).renameReplacing("Target2.txt");
    ADD_FAILURE() << "renamed a hidden file";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), int64_t{status::kNoSuchFile});
    EXPECT_FALSE(refusesOneStepReplace(e));
  }
  EXPECT_EQ(readFile(sub + "/Target2.txt"), "new bytes");
  EXPECT_EQ(readFile(sub + "/.hidden.tmp"), "hidden");

  // A free name is taken as a plain rename would; a folder is never replaced.
  halvio::test::writeFile(sub + "/second.part", "second");
  SMBFile(shareUrl(*server_, "/sub/second.part").c_str(), false).renameReplacing("fresh.txt");
  EXPECT_EQ(readFile(sub + "/fresh.txt"), "second");
  fs::create_directories(sub + "/Folder");
  EXPECT_THROW(SMBFile(shareUrl(*server_, "/sub/fresh.txt").c_str(), false).renameReplacing("Folder"), SMBError);
  EXPECT_TRUE(fs::is_directory(sub + "/Folder"));
  EXPECT_EQ(readFile(sub + "/fresh.txt"), "second");
  // A path is not a name of the folder.
  EXPECT_THROW(SMBFile(shareUrl(*server_, "/sub/fresh.txt").c_str(), false).renameReplacing("x/y"), SMBError);
}

// What smbd 4.17 does with the same request on a path, as smbclient sends it
// (`rename SRC DST -f`): a new name with a folder in it is refused, and so is
// a hidden file (a name that begins with a dot); a visible file with a bare
// name is renamed over the old one.
TEST_F(SmbdFiles, TheSameRenameOnAPathRefusesAHiddenFileAndAFolderInTheName) {
  const std::string sub = server_->sharePath() + "/sub";
  fs::create_directories(sub);
  SMBFile share(shareUrl(*server_).c_str(), true);
  SMBConnection& connection = *share.connection(true);
  const auto renameOnPath = [&](const std::string& from, const std::string& to) {
    SMBRenameInfo info;
    info.replaceIfExists = true;
    info.newName = to;
    SetPathInformationTransaction rename(from, SetInformationTransaction::kPassThroughRename, &info);
    uint32_t replyStatus = 0;
    rename.send(connection, &replyStatus);
    return replyStatus;
  };
  halvio::test::writeFile(sub + "/target.txt", "old");
  halvio::test::writeFile(sub + "/.hidden.tmp", "hidden");
  halvio::test::writeFile(sub + "/visible.tmp", "visible");
  EXPECT_EQ(renameOnPath("sub\\visible.tmp", "sub\\target.txt"), status::kNotSupported);
  EXPECT_EQ(renameOnPath("sub\\.hidden.tmp", "target.txt"), status::kNoSuchFile);
  EXPECT_EQ(readFile(sub + "/target.txt"), "old");
  EXPECT_EQ(renameOnPath("sub\\visible.tmp", "target.txt"), status::kSuccess);
  EXPECT_EQ(readFile(sub + "/target.txt"), "visible");
  EXPECT_TRUE(connection.capabilities & capability::kInfoLevelPassthru);
}

// A file the tests write into the share outside SMB keeps the creation time
// smbd gives it when something reads it later. smbd takes the earliest of
// the file's times for a file it stored no attributes of; a file written
// over one with an old access time shows how a read used to move it.
TEST_F(SmbdFiles, AFileWrittenBesideTheDeviceKeepsItsCreationTimeWhenRead) {
  const std::string path = server_->sharePath() + "/.beside.tmp";
  writeLocal(path, "old");
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  halvio::test::writeFile(path, "written beside the device");
  const auto created = [&] {
    SMBFile file(shareUrl(*server_, "/.beside.tmp").c_str(), false);
    return file.exists() ? file.created() : boost::posix_time::ptime();
  };
  const boost::posix_time::ptime before = created();
  ASSERT_FALSE(before.is_special());
  EXPECT_EQ(readFile(path), "written beside the device");
  EXPECT_EQ(created(), before);
}

// A file another session holds open is deleted when that open allows
// deletion (another client's reader; a handle the server keeps for a session
// that broke): it goes when the last handle closes. An open that does not
// allow it is reported, never taken for a delete.
TEST_F(SmbdFiles, DeleteOfAFileOpenElsewhere) {
  struct Case {
    const char* what;
    uint32_t otherShare;
    uint32_t expected;
  };
  const Case cases[] = {
      {"shares read, write and delete", nt_create::kShareAll, status::kSuccess},
      {"shares read only", nt_create::kShareRead, status::kSharingViolation},
  };
  AsioConnection other(shareUrl(*server_));
  other.connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string onDisk = server_->sharePath() + "/.held.tmp";
    writeLocal(onDisk, "");
    SMBNTCreateRequest open(L".held.tmp", nt_create::kGenericRead, c.otherShare, nt_create::kFileOpen, 0);
    open.send(other);
    // The plain DELETE shares nothing: any open of the file refuses it.
    uint32_t plain = 0;
    SMBDeleteRequest(L".held.tmp").send(other, &plain);
    EXPECT_EQ(plain, status::kSharingViolation);

    SMBFile file(shareUrl(*server_, "/.held.tmp").c_str(), false);
    file.setAttributes(0x02);
    int64_t got = status::kSuccess;
    try {
      file.remove();
    } catch (const SMBError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, int64_t{c.expected});
    SMBCloseRequest(open.reply().fid).send(other);
    EXPECT_EQ(fs::exists(onDisk), c.expected != status::kSuccess) << "gone once the other open closed";
    boost::system::error_code ec;
    fs::remove(onDisk, ec);
  }
  // Hidden and system files go as before.
  for (const uint16_t attributes : {0x02, 0x06}) {
    SCOPED_TRACE(attributes);
    SMBFile made(shareUrl(*server_, "/.a.tmp").c_str(), false);
    made.setAttributes(attributes);
    writeLocal(local("e"), "");
    made.upload(local("e"), false, {});
    SMBFile file(shareUrl(*server_, "/.a.tmp").c_str(), false);
    ASSERT_TRUE(file.exists());
    EXPECT_EQ(file.attributes() & attributes, attributes);
    EXPECT_NO_THROW(file.remove());
    EXPECT_FALSE(fs::exists(server_->sharePath() + "/.a.tmp"));
  }
  other.disconnect();
}

// A write's handle the server still keeps (a session whose link broke
// while the server was not told) does not keep another session from
// removing the file: it goes once that handle closes.
TEST_F(SmbdFiles, FileOfAWriteStillOpenIsRemovedFromAnotherSession) {
  writeLocal(local("big"), randomBytes(256 * 1024));
  auto other = std::make_shared<AsioConnection>(shareUrl(*server_));
  other->connect();
  SMBFile writing(shareUrl(*server_, "/.w.tmp").c_str(), false);
  writing.setAttributes(0x02);
  std::string removal = "not tried";
  writing.upload(local("big"), false, [&](uint64_t, uint64_t) {
    if (removal != "not tried") return true;
    SMBFile file(shareUrl(*server_, "/.w.tmp").c_str(), false);
    file.setConnection(other);
    try {
      file.remove();
      removal = "removed";
    } catch (const SMBError& e) {
      removal = e.what();
    }
    return true;
  });
  EXPECT_EQ(removal, "removed");
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/.w.tmp"));
  other->disconnect();
}

TEST_F(SmbdFiles, WildcardDeleteRemovesEachMatch) {
  fs::create_directories(server_->sharePath() + "/w");
  for (const char* name : {"1.tmp", "2.tmp", "keep.txt"}) writeLocal(server_->sharePath() + "/w/" + name, "x");
  SMBFile pattern(shareUrl(*server_, "/w/*.tmp").c_str(), false);
  pattern.remove();
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/w/1.tmp"));
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/w/2.tmp"));
  EXPECT_TRUE(fs::exists(server_->sharePath() + "/w/keep.txt"));
}

TEST_F(SmbdFiles, MissingPathsAreNotFoundNotErrors) {
  SMBFile missing(shareUrl(*server_, "/nope/deeper/file").c_str(), false);
  EXPECT_FALSE(missing.exists());
  SMBFile missingDir(shareUrl(*server_, "/nope").c_str(), true);
  std::vector<std::shared_ptr<SMBFile>> out;
  missingDir.listFiles(out, "*");
  EXPECT_TRUE(out.empty());
  try {
    missing.download(local("never"), {});
    ADD_FAILURE() << "downloaded a missing file";
  } catch (const SMBError& e) {
    EXPECT_NE(e.code(), 0);
  }
}

TEST_F(SmbdFiles, CancelledTransfersLeaveNothingBehind) {
  writeLocal(server_->sharePath() + "/big.bin", randomBytes(300000));
  SMBFile remote(shareUrl(*server_, "/big.bin").c_str(), false);
  try {
    remote.download(local("cancel.bin"), [](uint64_t, uint64_t) { return false; });
    ADD_FAILURE() << "not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_FALSE(fs::exists(local("cancel.bin")));
  // Cancelled after the first chunk: the partial local file goes too.
  SMBFile midway(shareUrl(*server_, "/big.bin").c_str(), false);
  uint64_t stoppedAt = 0;
  try {
    midway.download(local("midway.bin"), [&](uint64_t done, uint64_t) {
      stoppedAt = done;
      return done == 0;
    });
    ADD_FAILURE() << "not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_GT(stoppedAt, 0u);
  EXPECT_LT(stoppedAt, 300000u);
  EXPECT_FALSE(fs::exists(local("midway.bin")));

  writeLocal(local("src.bin"), randomBytes(200000));
  SMBFile upload(shareUrl(*server_, "/partial.bin").c_str(), false);
  try {
    upload.upload(local("src.bin"), false, [](uint64_t done, uint64_t) { return done == 0; });
    ADD_FAILURE() << "not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_FALSE(fs::exists(server_->sharePath() + "/partial.bin"));

  SMBFile noSource(shareUrl(*server_, "/x").c_str(), false);
  try {
    noSource.upload(local("does-not-exist"), false, {});
    ADD_FAILURE() << "uploaded nothing";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
  }
}

TEST_F(SmbdFiles, DownloadOfAFolderIsAnErrorAndCreatesNoLocalFile) {
  fs::create_directories(server_->sharePath() + "/folder/inner");
  writeLocal(server_->sharePath() + "/folder/inner/f", "x");
  // As a caller names it: a folder path given as a file, and the share root.
  for (const std::string rest : {"/folder", "/folder/inner", "", "/"}) {
    SCOPED_TRACE(rest);
    SMBFile remote(shareUrl(*server_, rest).c_str(), false);
    try {
      remote.download(local("folder.bin"), [](uint64_t, uint64_t) { return true; });
      ADD_FAILURE() << "a folder downloaded as a file";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::is_a_directory);
    }
    EXPECT_FALSE(fs::exists(local("folder.bin")));
    EXPECT_EQ(remote.fid(), 0);
  }
  // A missing path stays the server's "not found", even when made as a folder.
  SMBFile missing(shareUrl(*server_, "/nope").c_str(), true);
  try {
    missing.download(local("folder.bin"), {});
    ADD_FAILURE() << "downloaded a missing folder";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), int64_t{status::kObjectNameNotFound}) << e.what();
  }
  EXPECT_FALSE(fs::exists(local("folder.bin")));
  // The connection is still good for a file afterwards.
  SMBFile folder(shareUrl(*server_, "/folder").c_str(), true);
  SMBFile file(folder, "inner/f", false);
  file.download(local("f"), {});
  EXPECT_EQ(readFile(local("f")), "x");
}

TEST_F(SmbdFiles, DownloadIntoAnUnwritableTargetIsAnError) {
  writeLocal(server_->sharePath() + "/f.bin", "data");
  SMBFile remote(shareUrl(*server_, "/f.bin").c_str(), false);
  try {
    remote.download(local("no-such-dir/f.bin"), {});
    ADD_FAILURE() << "reported success";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::io_error);
  }
}

TEST_F(SmbdFiles, LocalWriteFailureInDownloadIsAnErrorNotAShortFile) {
  writeLocal(server_->sharePath() + "/big2.bin", randomBytes(300000));
  SMBFile remote(shareUrl(*server_, "/big2.bin").c_str(), false);
  // Files of this process may not grow beyond 100000 bytes from here on (smbd,
  // started before, keeps its own limit): the local write fails mid-transfer.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    remote.download(local("short.bin"), {});
  } catch (const boost::system::system_error& e) {
    failed = e.code() == boost::system::errc::io_error;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(local("short.bin")));
}

// Deterministic bytes of any length, made piece by piece.
class ByteStream {
 public:
  void fill(std::vector<char>& piece) {
    for (char& c : piece) c = static_cast<char>(generator_() >> 24);
  }

 private:
  std::mt19937 generator_{7};
};

// Compares two files in pieces; the first difference's offset, or -1.
int64_t firstDifference(const std::string& left, const std::string& right) {
  std::ifstream a(left, std::ios::binary);
  std::ifstream b(right, std::ios::binary);
  if (!a || !b) return 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  int64_t offset = 0;
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    const std::streamsize n = a.gcount();
    if (n != b.gcount()) return offset + std::min(n, b.gcount());
    const auto end = x.begin() + n;
    const auto differs = std::mismatch(x.begin(), end, y.begin()).first;
    if (differs != end) return offset + (differs - x.begin());
    if (n == 0) return -1;
    offset += n;
  }
}

// 256 MiB up and down, byte-identical, with the transfers keeping 1, 2, 16
// and 50 requests in flight: the depth follows the server's MaxMpxCount ("max
// mux"; smbd's default is 50), at most 32 for reads, all 50 for writes.
class SmbdLargeFiles : public ::testing::TestWithParam<int> {};

TEST_P(SmbdLargeFiles, A256MiBFileRoundTripsByteIdentical) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.globalLines.push_back("max mux = " + std::to_string(GetParam()));
  SmbdServer server(options);
  server.start();
  const halvio::test::TempDir tempDir("smbfile");  // removed however the test ends
  const fs::path temp = tempDir.path();
  const std::string source = (temp / "source.bin").string();
  const std::string copy = (temp / "large.bin").string();
  constexpr uint64_t kSize = uint64_t{256} << 20;
  {
    std::ofstream out(source, std::ios::binary);
    ByteStream bytes;
    std::vector<char> piece(1 << 20);
    for (uint64_t written = 0; written < kSize; written += piece.size()) {
      bytes.fill(piece);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    ASSERT_TRUE(out.good());
  }
  SMBFile remote(shareUrl(server, "/large.bin").c_str(), false);
  uint64_t uploaded = 0;
  remote.upload(source, false, [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, kSize);
    EXPECT_GE(done, uploaded);
    uploaded = done;
    return true;
  });
  EXPECT_EQ(remote.connection(false)->maxMpxCount(), GetParam());
  EXPECT_EQ(uploadDepth(*remote.connection(false)), static_cast<std::size_t>(GetParam()));
  EXPECT_EQ(transferDepth(*remote.connection(false)), std::min<std::size_t>(GetParam(), kMaxRequestsInFlight));
  EXPECT_EQ(uploaded, kSize);
  EXPECT_EQ(fs::file_size(server.sharePath() + "/large.bin"), kSize);
  EXPECT_EQ(firstDifference(source, server.sharePath() + "/large.bin"), -1);
  fs::remove(source);  // keeps the disk use at two copies

  SMBFile again(shareUrl(server, "/large.bin").c_str(), false);
  uint64_t downloaded = 0;
  again.download(copy, [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, kSize);
    EXPECT_GE(done, downloaded);
    downloaded = done;
    return true;
  });
  EXPECT_EQ(downloaded, kSize);
  EXPECT_EQ(fs::file_size(copy), kSize);
  EXPECT_EQ(firstDifference(server.sharePath() + "/large.bin", copy), -1);
}

INSTANTIATE_TEST_SUITE_P(InFlight, SmbdLargeFiles, ::testing::Values(1, 2, 16, 50),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param); });

// Stopped transfers and ranged reads on one shared connection: what was in
// flight is drained, so every later request on it reads its own reply.
TEST_F(SmbdFiles, StoppedTransfersLeaveTheSharedConnectionInStep) {
  const std::string content = randomBytes(3 << 20);
  writeLocal(server_->sharePath() + "/a.bin", content);
  writeLocal(server_->sharePath() + "/b.bin", content.substr(0, 1 << 20));
  SMBFile root(shareUrl(*server_).c_str(), true);

  SMBFile a(root, "a.bin", false);
  try {
    a.download(local("a.bin"), [](uint64_t done, uint64_t) { return done < 200000; });
    ADD_FAILURE() << "not stopped";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_FALSE(fs::exists(local("a.bin")));
  EXPECT_EQ(transferDepth(*root.connection(false)), std::min<std::size_t>(50, kMaxRequestsInFlight));

  // A ranged read stopped by its sink after two pieces, then one read whole.
  a.open(false);
  int pieces = 0;
  a.read(0, content.size(), [&](uint64_t, const uint8_t*) { return ++pieces < 2; }, 0);
  EXPECT_EQ(pieces, 2);
  std::string ranged;
  a.read(1000, 2000000, [&](uint64_t n, const uint8_t* bytes) {
    ranged.append(reinterpret_cast<const char*>(bytes), n);
    return true;
  }, 0);
  EXPECT_TRUE(ranged == content.substr(1000, 2000000));
  a.close();

  SMBFile b(root, "b.bin", false);
  b.download(local("b.bin"), {});
  EXPECT_TRUE(readFile(local("b.bin")) == content.substr(0, 1 << 20));
  std::vector<std::shared_ptr<SMBFile>> listing;
  SMBFile(root, "", true).listFiles(listing, "*");
  EXPECT_EQ(listing.size(), 2u);
  EXPECT_NE(root.connection(false)->tid(), 0);
}

TEST_F(SmbdFiles, ThreadsSharingOneConnectionNeverInterleave) {
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(randomBytes(70000 + 1000 * i));
    writeLocal(server_->sharePath() + "/t" + std::to_string(i), contents.back());
  }
  SMBFile root(shareUrl(*server_).c_str(), true);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        SMBFile file(root, "t" + std::to_string(i), false);
        const std::string target = local("t" + std::to_string(i) + "-" + std::to_string(round));
        try {
          file.download(target, {});
          std::vector<std::shared_ptr<SMBFile>> listing;
          SMBFile(root, "", true).listFiles(listing, "*");
          if (readFile(target) == contents[i] && listing.size() == 4) ++good[i];
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

TEST_F(SmbdFiles, ShareSizeInfo) {
  SMBShare share(shareUrl(*server_).c_str());
  EXPECT_EQ(share.name(), server_->shareName());
  EXPECT_EQ(share.connection(false)->tid(), 0);
  const SMBShareSizeInfo size = share.getSizeInfo();
  EXPECT_GT(size.totalAllocationUnits, 0u);
  EXPECT_GT(size.bytesPerSector, 0u);
  SMBShare sameConnection(share.connection(false));
  EXPECT_EQ(sameConnection.name(), server_->shareName());
  EXPECT_EQ(sameConnection.getSizeInfo().totalAllocationUnits, size.totalAllocationUnits);
}

TEST(SmbdShareSize, FreeSpaceComesFromTheServersReport) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.diskFree = halvio::test::SmbdDiskFree{1000000, 250000, 1024};
  SmbdServer server(options);
  server.start();
  SMBShare share(shareUrl(server).c_str());
  const SMBShareSizeInfo size = share.getSizeInfo();
  const uint64_t unit = uint64_t{size.sectorsPerAllocationUnit} * size.bytesPerSector;
  EXPECT_EQ(size.totalAllocationUnits * unit, 1000000ULL * 1024);
  EXPECT_EQ(size.freeAllocationUnits * unit, 250000ULL * 1024);
}

std::vector<std::string> diskShareNames(const std::vector<SMBShare>& shares) {
  std::vector<std::string> names;
  for (const SMBShare& share : shares) {
    if (share.type() == 0) names.push_back(share.name());
  }
  return names;
}

TEST(SmbdShares, SrvsvcListsDiskSharesAndIpc) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.extraShares.push_back({"Zeta", {}, false, {"comment = last letter"}});
  SmbdServer server(options);
  server.start();
  std::vector<SMBShare> shares;
  SrvSvc(server.address(), server.user().c_str(), server.password().c_str()).enumerateShares(shares);
  std::vector<std::string> all;
  for (const SMBShare& share : shares) {
    all.push_back(share.name());
    EXPECT_EQ(share.host(), server.address());
  }
  EXPECT_EQ(diskShareNames(shares), (std::vector<std::string>{"Zeta", server.shareName()}));
  bool ipc = false;
  for (const SMBShare& share : shares) {
    if (share.name() == "IPC$") {
      ipc = true;
      EXPECT_EQ(share.type(), 3);
    }
    if (share.name() == "Zeta") {
      EXPECT_EQ(share.remark(), L"last letter");
    }
  }
  EXPECT_TRUE(ipc);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  server.stop();
}

// The two enumerations as the device code runs them, by name.
using Enumerate = std::function<void(const SmbdServer&, const char*, const char*, std::vector<SMBShare>&)>;
const std::vector<std::pair<const char*, Enumerate>>& enumerations() {
  static const std::vector<std::pair<const char*, Enumerate>> ways{
      {"srvsvc",
       [](const SmbdServer& server, const char* user, const char* password, std::vector<SMBShare>& out) {
         SrvSvc(server.address(), user, password).enumerateShares(out);
       }},
      {"rap",
       [](const SmbdServer& server, const char* user, const char* password, std::vector<SMBShare>& out) {
         Lanman(server.address(), user, password).enumerateShares(out);
       }},
  };
  return ways;
}

// The device code's second pass: "Guest" with an empty password, which a
// server that maps unknown users to its guest account ("map to guest = Bad
// User") lets list its shares both ways. A known user with a wrong password is
// not mapped: that is the logon failure that starts the guest pass.
TEST(SmbdShares, GuestListsSharesThroughSrvsvcAndRap) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.extraShares.push_back({"Zeta", {}, false, {}});
  SmbdServer server(options);
  server.start();
  const std::vector<std::string> expected{"Zeta", server.shareName()};
  for (const auto& way : enumerations()) {
    SCOPED_TRACE(way.first);
    std::vector<SMBShare> shares;
    way.second(server, "Guest", "", shares);
    EXPECT_EQ(diskShareNames(shares), expected);
    for (const SMBShare& share : shares) EXPECT_EQ(share.host(), server.address());

    std::vector<SMBShare> refused;
    try {
      way.second(server, server.user().c_str(), "wrong-password", refused);
      ADD_FAILURE() << "a wrong password was accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), int64_t{status::kLogonFailure}) << e.what();
    }
    EXPECT_TRUE(refused.empty());
  }
}

// The control: the same guest pass where the server maps no one to its guest
// account is refused both ways (so the pass above is the mapping at work).
TEST(SmbdShares, GuestIsRefusedWhereTheServerMapsNoGuest) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.globalLines.push_back("map to guest = Never");
  SmbdServer server(options);
  server.start();
  for (const auto& way : enumerations()) {
    SCOPED_TRACE(way.first);
    std::vector<SMBShare> shares;
    try {
      way.second(server, "Guest", "", shares);
      ADD_FAILURE() << "listed as an unmapped guest";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), int64_t{status::kLogonFailure}) << e.what();
    }
  }
}

// A device with many shares: the srvsvc reply no longer fits one DCE/RPC
// fragment (smbd splits it at the 4280 bytes the bind offers), and RAP's
// 13-byte name field cannot carry a name of more than 12 characters.
TEST(SmbdShares, SrvsvcListsEveryShareOfADeviceWithMany) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  std::vector<std::string> expected{options.share.name};
  options.extraShares.push_back({"FamilyPhotos2024", {}, false, {"comment = Photos of the whole family, 2024"}});
  expected.push_back("FamilyPhotos2024");
  for (int i = 1; expected.size() < 72; ++i) {
    const std::string name = "Archive-Folder-Number-" + std::to_string(i);
    options.extraShares.push_back({name, {}, false, {"comment = long remark of share " + std::to_string(i)}});
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  SmbdServer server(options);
  server.start();
  std::vector<SMBShare> shares;
  SrvSvc(server.address(), server.user().c_str(), server.password().c_str()).enumerateShares(shares);
  EXPECT_EQ(diskShareNames(shares), expected);
  for (const SMBShare& share : shares) {
    EXPECT_EQ(share.host(), server.address());
    if (share.name() == "FamilyPhotos2024") {
      EXPECT_EQ(share.remark(), L"Photos of the whole family, 2024");
    }
  }
}

TEST(SmbdShares, RapFallbackListsTheSameDiskShares) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.rpcHelpersOnDemand = false;
  options.extraShares.push_back({"Zeta", {}, false, {}});
  SmbdServer server(options);
  server.start();
  std::vector<SMBShare> viaRpc;
  try {
    SrvSvc(server.address(), server.user().c_str(), server.password().c_str()).enumerateShares(viaRpc);
  } catch (const std::runtime_error&) {
    // The expected way: no RPC helpers, the caller falls back to RAP.
  }
  std::vector<SMBShare> shares;
  Lanman(server.address(), server.user().c_str(), server.password().c_str()).enumerateShares(shares);
  EXPECT_EQ(diskShareNames(shares), (std::vector<std::string>{"Zeta", server.shareName()}));
  for (const SMBShare& share : shares) EXPECT_EQ(share.host(), server.address());
}

}  // namespace
