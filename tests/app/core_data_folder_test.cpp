// halvio-core and what it finds in its data folder at start: what an earlier
// run (or a fault) left there never stops it, a folder it cannot write is
// named as such, and the log lines it shows under a failed step are its own.
// The program runs against the cloud service double, which lists one device
// that cannot be reached (on the cellular network without the peer
// network): a run ends at the connect step at the latest.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "cloud/cloud_test_support.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

extern char** environ;

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;

struct CoreOutcome {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error
};

// Runs argv (the program searched in PATH), its output and errors together;
// closed: a standard descriptor the program starts without (`>&-`), or -1.
CoreOutcome runProgramOnce(const std::vector<std::string>& args, int closed = -1) {
  CoreOutcome result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    fd == closed ? posix_spawn_file_actions_addclose(&actions, fd) : posix_spawn_file_actions_adddup2(&actions, out[1], fd);
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The files of dir whose names begin with prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

class CoreDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    cloud_ = std::make_unique<CloudBed>();
    addUnreachableHomeNas(*cloud_->service);
  }

  std::vector<std::string> coreArgs(const std::string& data, const std::string& password = "secret") const {
    return {HALVIO_CORE_PROGRAM, "--cloud", cloud_->service->baseUrl(), "--ca", cloud_->ca.caFile(),
            "--user", "alice", "--password", password, "--data", data, "--timeout", "20",
            "--connection-type", "cellular"};
  }

  std::unique_ptr<CloudBed> cloud_;
};

// A cache folder without its index, a damaged cache index and a damaged
// database: the run signs in and lists the devices; the cached copies stay,
// the damaged database is kept aside.
TEST_F(CoreDataFolder, WhatAnEarlierRunLeftNeverStopsTheStart) {
  const std::string garbage(4096, '\x5A');
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below documents/
  } cases[] = {
      {"a cache folder without its index", {{"Cache/smb/alice@nas_1/Public/kept.txt", "a cached copy"}}},
      {"a damaged cache index",
       {{"Cache/smb/alice@nas_1/Public/kept.txt", "a cached copy"},
        {"Cache/.meta.cache", "22 serialization::archive"}}},
      {"a damaged database", {{"halvio.db", garbage}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data("halvio-core-start");
    const std::string documents = data.path() + "/documents";
    for (const auto& file : c.files) {
      fs::create_directories(fs::path(documents + "/" + file.first).parent_path());
      writeFile(documents + "/" + file.first, file.second, 0600);
    }
    const CoreOutcome run = runProgramOnce(coreArgs(data.path()));
    EXPECT_EQ(run.output.rfind("1. signed in as alice", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("\n2. devices: 1\n"), std::string::npos) << run.output;
    if (fs::exists(documents + "/Cache/smb/alice@nas_1/Public/kept.txt")) {
      EXPECT_EQ(readFile(documents + "/Cache/smb/alice@nas_1/Public/kept.txt"), "a cached copy");
    } else {
      EXPECT_EQ(c.files.front().first, "halvio.db") << "a cached copy was deleted";
    }
    if (c.files.front().first == "halvio.db") {
      const std::vector<std::string> kept = filesStartingWith(documents, "halvio.db.damaged-");
      ASSERT_EQ(kept.size(), 1u) << run.output;
      EXPECT_EQ(readFile(kept.front()), garbage);
      EXPECT_NE(readFile(data.path() + "/core.log").find("is damaged"), std::string::npos);
    }
  }
}

// A failed step says its cause once, in words, and names the log, which
// keeps the rest (the service's status, the Model's codes) after what
// earlier runs left there; none of the log's lines reaches the terminal.
TEST_F(CoreDataFolder, AFailedStepSaysItsCauseOnceAndNamesTheLog) {
  TempDir data("halvio-core-log");
  std::string earlier;
  for (int i = 0; i < 40; ++i) earlier += "07:00:00.000 halvio: a line of an earlier run\n";
  writeFile(data.path() + "/core.log", earlier, 0600);
  const CoreOutcome run = runProgramOnce(coreArgs(data.path(), "wrong"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("1. FAILED: sign in: wrong user name or password: the service refused the sign-in "
                            "of alice\n"),
            std::string::npos)
      << run.output;
  const std::string pointer = "the details are in the core's log: " + data.path() + "/core.log\n";
  ASSERT_GE(run.output.size(), pointer.size());
  EXPECT_EQ(run.output.substr(run.output.size() - pointer.size()), pointer) << "the last line\n"
                                                                            << run.output;
  for (const char* internal : {"earlier run", "401", "error type", "Model state", "Invalid user name", " halvio: "})
    EXPECT_EQ(run.output.find(internal), std::string::npos) << internal << "\n" << run.output;
  const std::string log = readFile(data.path() + "/core.log");
  EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0) << "the log is appended to";
  EXPECT_NE(log.find("refused with status 401", earlier.size()), std::string::npos) << log;
  EXPECT_NE(log.find("the run failed: sign in: wrong user name or password", earlier.size()),
            std::string::npos)
      << "the details end with the failure\n"
      << log;
}

// A failure the step's line says in full (a device the account does not
// list) names no log, though the run logged what it did (the peer network
// that did not sign in).
TEST_F(CoreDataFolder, AFailureSaidInFullNamesNoLog) {
  TempDir data("halvio-core-nolog");
  std::vector<std::string> args = coreArgs(data.path());
  args.insert(args.end(), {"--device", "No Such NAS"});
  const CoreOutcome run = runProgramOnce(args);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("FAILED: devices: no device called \"No Such NAS\""), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("core's log"), std::string::npos) << run.output;
}

// A data folder on a read-only file system exists: it is named as one that
// cannot be written, before anything is sent. The program runs in a mount
// namespace of its own, where the folder is a read-only mount.
TEST_F(CoreDataFolder, AReadOnlyDataFolderIsNamedAsSuch) {
  TempDir data("halvio-core-ro");
  const std::string folder = data.path() + "/data";
  fs::create_directories(folder);
  std::vector<std::string> args{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs -o ro,size=64k,mode=0700 tmpfs \"$1\" && shift && exec \"$0\" \"$@\"",
                                HALVIO_CORE_PROGRAM, folder};
  const std::vector<std::string> core = coreArgs(folder);
  args.insert(args.end(), core.begin() + 1, core.end());
  const CoreOutcome run = runProgramOnce(args);
  if (run.output.find("mount:") != std::string::npos) {
    GTEST_SKIP() << "no read-only mount here: " << run.output;
  }
  EXPECT_EQ(run.status, 2) << run.output;
  const std::string expected = "halvio-core: the data folder " + folder + " cannot be written: Read-only file system";
  EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  EXPECT_TRUE(cloud_->service->requests().empty()) << "nothing is sent";
}

// A data folder on a full disk: one too small for the database is named at
// the first step, before anything is sent; one that holds the database but
// not what is stored later says what was not stored, where and why, as
// warnings. The folder is a small tmpfs in a mount namespace of the
// program's own; a few sizes around the edge are tried, each a fresh
// folder, so that the test does not hang on the exact bytes each write
// takes.
TEST_F(CoreDataFolder, AFullDiskIsNamedWithWhatWasNotStored) {
  bool setUpFailed = false, notStoredNamed = false;
  for (const char* size : {"48k", "56k", "64k"}) {
    SCOPED_TRACE(size);
    TempDir data("halvio-core-full");
    const std::string folder = data.path() + "/data";
    fs::create_directories(folder);
    std::vector<std::string> args{
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        std::string("mount -t tmpfs -o mode=0700,size=") + size + " tmpfs \"$1\" && shift && exec \"$0\" \"$@\"",
        HALVIO_CORE_PROGRAM,
        folder};
    const std::vector<std::string> core = coreArgs(folder);
    args.insert(args.end(), core.begin() + 1, core.end());
    const std::size_t sentBefore = cloud_->service->requests().size();
    const CoreOutcome run = runProgramOnce(args);
    if (run.output.find("mount:") != std::string::npos) GTEST_SKIP() << "no tmpfs mount here: " << run.output;
    // The database's own words never stand alone for the cause.
    EXPECT_EQ(run.output.find("FOREIGN KEY"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("FAILED: sign in: database or disk is full"), std::string::npos) << run.output;
    // Nothing was sent: the sign-in is not blamed, the folder has a step
    // of its own.
    EXPECT_EQ(run.output.find("FAILED: sign in: the data folder"), std::string::npos) << run.output;
    // Each run starts from an empty folder: there is no list from before.
    EXPECT_EQ(run.output.find("keeps the previous list"), std::string::npos) << run.output;
    const std::string setUp = "1. FAILED: data folder: " + folder +
                              " cannot hold the database and the file cache: database or disk is full (nothing "
                              "was sent)";
    if (run.output.find(setUp) != std::string::npos) {
      setUpFailed = true;
      EXPECT_EQ(run.status, 2) << "a data folder that cannot be used\n" << run.output;
      EXPECT_EQ(cloud_->service->requests().size(), sentBefore) << "something was sent";
      continue;
    }
    for (const char* what : {"the signed-in user", "the device list"}) {
      const std::string warning = std::string("halvio-core: warning: ") + what +
                                  " was not stored in the data folder " + folder +
                                  ": database or disk is full (the offline view lacks it)";
      if (run.output.find(warning) != std::string::npos) notStoredNamed = true;
    }
    EXPECT_EQ(run.output.find("was not stored: database or disk"), std::string::npos) << run.output;
  }
  EXPECT_TRUE(setUpFailed) << "no size was too small for the database";
  EXPECT_TRUE(notStoredNamed) << "no size held the database but not the device list";
}

// Started without standard output or without standard error (`>&-`,
// `2>&-`): no file of the run takes their place (the data folder's lock holds
// the holder's pid alone), and a run whose steps cannot be written fails.
TEST_F(CoreDataFolder, AClosedStandardDescriptorIsNoFileOfTheRun) {
  const struct {
    const char* how;
    int closed;
  } cases[] = {{"standard output closed", STDOUT_FILENO}, {"standard error closed", STDERR_FILENO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir data("halvio-core-closed");
    const CoreOutcome run = runProgramOnce(coreArgs(data.path()), c.closed);
    const std::string lock = readFile(data.path() + "/halvio.lock");
    EXPECT_NE(lock.find_first_of("0123456789"), std::string::npos) << lock;
    EXPECT_EQ(lock.find_first_not_of("0123456789\n"), std::string::npos) << lock;
    if (c.closed == STDOUT_FILENO) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.output.find("halvio-core: cannot write the steps to standard output: Bad file descriptor"),
                std::string::npos)
          << run.output;
    } else {
      EXPECT_EQ(run.output.rfind("1. signed in as alice", 0), 0u) << run.output;
    }
  }
}

// A data folder another user owns, or one others may write to (where a link
// to the user's own file may stand in place of the log), is refused with its
// name, mode and owner and why before anything is opened or sent. A missing
// one is made, with the parents it lacks, for its user alone whatever the
// umask. (The table of paths with two unprivileged users is
// data_folder_trust_test.cpp.)
TEST_F(CoreDataFolder, ADataFolderNotTheUsersAloneIsRefused) {
  TempDir root("halvio-core-shared");
  const std::string victim = root.path() + "/profile";
  writeFile(victim, "kept\n", 0600);
  const struct {
    const char* how;
    uid_t owner;
    const char* why;
  } cases[] = {
      {"another user's, open to all", 65534,
       " (mode 0777, owner nobody, uid 65534) belongs to another user; only folders of root or of this user are "
       "trusted"},
      {"the user's, open to all", ::getuid(),
       " (mode 0777, owner root) may be written to by its group and others; make it this user's alone: chmod 700 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string shared = root.path() + "/shared-" + std::to_string(c.owner);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.owner, ::getgid()), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink(victim.c_str(), (shared + "/core.log").c_str()), 0);
    const std::size_t sentBefore = cloud_->service->requests().size();
    const CoreOutcome run = runProgramOnce(coreArgs(shared));
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output, "halvio-core: the data folder " + shared + " cannot be used: " + shared + c.why +
                              (c.owner == 65534 ? "" : shared) + "\n");
    EXPECT_EQ(readFile(victim), "kept\n");
    EXPECT_FALSE(fs::exists(shared + "/halvio.lock"));
    EXPECT_EQ(cloud_->service->requests().size(), sentBefore) << "something was sent";
  }

  const std::string made = root.path() + "/a/b/data";
  std::vector<std::string> args{"sh", "-c", "umask 000 && exec \"$0\" \"$@\""};
  const std::vector<std::string> core = coreArgs(made);
  args.insert(args.end(), core.begin(), core.end());
  const CoreOutcome run = runProgramOnce(args);
  EXPECT_EQ(run.output.rfind("1. signed in as alice", 0), 0u) << run.output;
  for (const std::string& folder : {root.path() + "/a", root.path() + "/a/b", made, made + "/documents",
                                    made + "/documents/Cache", made + "/caches", made + "/config"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  for (const std::string& file : {made + "/halvio.lock", made + "/core.log", made + "/documents/halvio.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // Whatever else the run left (the database's log and its index, a list of
  // work under way) is the user's alone too.
  for (fs::recursive_directory_iterator it(made), end; it != end; ++it) {
    if (!fs::is_regular_file(it->symlink_status())) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << it->path();
  }
}

}  // namespace
}  // namespace halvio::test
