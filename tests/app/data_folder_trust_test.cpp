// Both programs and the data folder where users keep it, with the programs
// run as an ordinary user (the victim) beside another local user (the
// attacker), as on a shared machine: a data folder behind a link of the
// user's own works; one behind another user's link, or below another user's
// folder, is refused with status 2 before anything is made, written or
// changed, and the victim's files and modes stay as they were; no start of
// the application ends in an abort, whatever of its data folder cannot be
// opened; neither program lets another process of the user read its memory.
// The users are two uids no account of the machine uses; the programs run
// as the victim through setpriv, against the cloud service double.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "cloud/cloud_test_support.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;

constexpr uid_t kVictim = 47103;    // runs the programs
constexpr uid_t kAttacker = 47104;  // another local user

void makeAs(const std::string& path, mode_t mode, uid_t owner) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + path);
  if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot give " + path);
}

void linkAs(const std::string& target, const std::string& link, uid_t owner) {
  if (::symlink(target.c_str(), link.c_str()) != 0 || ::lchown(link.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot link " + link);
}

void writeAs(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  writeFile(path, text, mode);
  if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("cannot give " + path);
}

// Every item below folder, one line each: its path, kind and mode, owner,
// size, and a link's target or a file's bytes.
std::string listing(const std::string& folder) {
  std::vector<std::string> lines;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%07o", static_cast<unsigned>(st.st_mode));
    std::string line = it->path().lexically_relative(folder).string() + " " + mode + " " + std::to_string(st.st_uid) +
                       ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) line += " " + readFile(it->path().string());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Two local users below one folder of the victim's (its own entry of /tmp):
// the victim's home (0755) with a private folder (0700) holding a secret, a
// folder it serves to all (0755) and its runtime folder; and a sticky folder
// of root's that all may write to (1777), where the attacker makes names, as
// in /tmp.
struct TwoUsers {
  TempDir top{"halvio-trust"};
  std::string home = top.path() + "/home";
  std::string tmp = top.path() + "/tmp";

  TwoUsers() {
    makeAs(top.path(), 0755, kVictim);
    makeAs(home, 0755, kVictim);
    makeAs(home + "/private", 0700, kVictim);
    writeAs(home + "/private/secret", "the victim's own\n", 0600, kVictim);
    makeAs(home + "/web", 0755, kVictim);
    writeAs(home + "/web/index.html", "<p>served to all</p>\n", 0644, kVictim);
    makeAs(home + "/runtime", 0700, kVictim);
    writeAs(home + "/password", "secret\n", 0600, kVictim);
    makeAs(tmp, 01777, 0);
  }

  // program run as the victim, in an environment of the victim's: its home,
  // runtime folder, no XDG folders of the test's, offscreen; env adds to it.
  std::vector<std::string> asVictim(const std::vector<std::string>& env,
                                    const std::vector<std::string>& program) const {
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kVictim),
                                  "--regid=" + std::to_string(kVictim), "--clear-groups", "--", "env",
                                  "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME", "-u", "XDG_CONFIG_HOME",
                                  "-u", "HALVIO_HOME", "HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/runtime",
                                  "QT_QPA_PLATFORM=offscreen"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }
};

// Names made in a folder, recorded as they come (inotify, watching before
// the program starts).
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& folder) : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("cannot watch " + folder);
  }
  ~CreationWatch() { ::close(m_fd); }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // True once name was made there; false when the process pid ended first,
  // or neither came within limit.
  bool waitFor(const std::string& name, pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{ended};
    for (;;) {
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && name == event->name) return true;
          at += sizeof(inotify_event) + event->len;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready[2] = {{m_fd, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(ready, 2, static_cast<int>(left.count())) > 0 && (ready[1].revents & POLLIN) != 0) return false;
    }
  }

 private:
  int m_fd;
};

// The owner the kernel shows for /proc/PID/mem: root for a process that is
// not dumpable, else the process's own user.
uid_t memoryOwner(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

enum class Program { kCore, kApplication };

const char* nameOf(Program program) { return program == Program::kCore ? "halvio-core" : "halvio"; }

class DataFolderTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    if (::geteuid() != 0) GTEST_SKIP() << "two local users are made of uids only root can take";
    cloud_ = std::make_unique<CloudBed>();
    addUnreachableHomeNas(*cloud_->service);
  }

  // The program's command line on the data folder data (halvio-core's
  // --data; the application's HALVIO_HOME, or none: its default below HOME).
  std::vector<std::string> command(const TwoUsers& world, Program program, const std::string& data,
                                   const std::string& passwordFile = "") const {
    if (program == Program::kCore) {
      std::vector<std::string> core{HALVIO_CORE_PROGRAM, "--cloud", cloud_->service->baseUrl(), "--ca",
                                    cloud_->ca.caFile(), "--user", "alice", "--data", data, "--timeout", "20",
                                    "--connection-type", "cellular"};
      core.insert(core.end(), {"--password-file", passwordFile.empty() ? world.home + "/password" : passwordFile});
      return world.asVictim({}, core);
    }
    std::vector<std::string> app{HALVIO_APP_PROGRAM, "--cloud-url", cloud_->service->baseUrl(), "--ca-file",
                                 cloud_->ca.caFile()};
    if (!passwordFile.empty()) app.insert(app.end(), {"--user", "alice", "--password-file", passwordFile});
    return world.asVictim(data.empty() ? std::vector<std::string>{} : std::vector<std::string>{"HALVIO_HOME=" + data},
                          app);
  }

  // Runs the program to its end; for the application, which runs until it
  // is quit, the end of its start: once its single-instance socket is there
  // (made after its data folder was checked and locked, its folders, log,
  // file cache and database opened), it is quit with SIGTERM and ends as
  // quitting ends it (143). Its status and output.
  CommandResult run(const TwoUsers& world, Program program, const std::string& data) {
    if (program == Program::kCore)
      return runCommandWithEnv(command(world, program, data), {}, "", std::chrono::seconds(120));
    CreationWatch runtime(world.home + "/runtime");
    const std::string out = world.top.path() + "/application.out";
    ::unlink(out.c_str());
    CommandResult result;
    ChildProcess app(command(world, program, data), out);
    if (runtime.waitFor("halvio.sock", app.pid(), std::chrono::seconds(120))) {
      EXPECT_EQ(memoryOwner(app.pid()), 0u) << "the application is dumpable";
      const int status = app.stop(std::chrono::seconds(60));
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      app.waitFor(std::chrono::seconds(60));
      const int status = app.running() ? app.kill() : app.status();
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.output = readFile(out);
    return result;
  }

  std::unique_ptr<CloudBed> cloud_;
};

// A data folder that works: the run got past its data folder, and the
// database lies in the folder the path really names, the victim's, 0600.
void expectWorked(Program program, const CommandResult& run, const std::string& database) {
  if (program == Program::kCore) {
    EXPECT_EQ(run.output.rfind("1. signed in as alice", 0), 0u) << run.output;
  } else {
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.output;
    EXPECT_NE(run.output.find("halvio: SIGTERM: quitting"), std::string::npos) << run.output;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(database.c_str(), &st), 0) << database;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kVictim);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The table of paths, for both programs, each case in a world of its own.
TEST_F(DataFolderTrust, ADataFolderWorksBehindTheUsersLinkAndIsRefusedBehindAnotherUsers) {
  const std::string victim = std::to_string(kVictim), attacker = std::to_string(kAttacker);
  const struct {
    const char* what;
    std::function<std::string(TwoUsers&)> arrange;  // the data folder
    const char* real;  // below the top folder when it works; null: refused
    std::string refusal;  // # for the top folder
  } cases[] = {
      {"behind a link of the user's own",
       [](TwoUsers& w) {
         makeAs(w.home + "/disk", 0700, kVictim);
         linkAs(w.home + "/disk", w.home + "/link", kVictim);
         return w.home + "/link/d";
       },
       "/home/disk/d", ""},
      {"a folder of the user's that all may read (one it serves)", [](TwoUsers& w) { return w.home + "/web"; },
       "/home/web", ""},
      {"made in root's sticky folder", [](TwoUsers& w) { return w.tmp + "/mine"; }, "/tmp/mine", ""},
      {"a link another user made in the sticky folder, to the user's home",
       [](TwoUsers& w) {
         linkAs(w.home, w.tmp + "/halvio-run", kAttacker);
         return w.tmp + "/halvio-run";
       },
       nullptr,
       "the data folder #/tmp/halvio-run cannot be used: #/tmp/halvio-run (a link, owner uid " + attacker +
           ") is a link another user made; a link is followed only when root or this user made it"},
      {"below an entry of the sticky folder that is not the user's (root's)",
       [](TwoUsers& w) {
         makeAs(w.tmp + "/roots", 0755, 0);
         return w.tmp + "/roots/d";
       },
       nullptr,
       "the data folder #/tmp/roots/d cannot be used: #/tmp/roots (mode 0755, owner root) is not this user's, in "
       "#/tmp (mode 1777, owner root), a folder others may write to"},
      {"below another user's folder that all may write to",
       [](TwoUsers& w) {
         makeAs(w.tmp + "/shared", 0777, kAttacker);
         return w.tmp + "/shared/d";
       },
       nullptr,
       "the data folder #/tmp/shared/d cannot be used: #/tmp/shared (mode 0777, owner uid " + attacker +
           ") belongs to another user; only folders of root or of this user are trusted"},
      {"below a group-writable folder of the user's",
       [](TwoUsers& w) {
         makeAs(w.home + "/group", 0775, kVictim);
         return w.home + "/group/d";
       },
       nullptr,
       "the data folder #/home/group/d cannot be used: #/home/group (mode 0775, owner uid " + victim +
           ") may be written to by its group; make it writable by this user alone: chmod go-w #/home/group"},
  };
  for (Program program : {Program::kCore, Program::kApplication}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(nameOf(program)) + ": " + c.what);
      TwoUsers world;
      const std::string data = c.arrange(world);
      std::string refusal = c.refusal;
      for (std::size_t at; (at = refusal.find('#')) != std::string::npos;) refusal.replace(at, 1, world.top.path());
      const std::string before = listing(world.home);
      const std::string privateBefore = listing(world.home + "/private");
      const std::size_t sentBefore = cloud_->service->requests().size();
      const CommandResult run = this->run(world, program, data);
      if (c.real) {
        expectWorked(program, run, world.top.path() + c.real + "/documents/halvio.db");
        EXPECT_EQ(listing(world.home + "/private"), privateBefore);
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::string(c.what).find("serves") != std::string::npos ? 0755u : 0700u)
            << "only a folder the program made gets a mode";
        continue;
      }
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_EQ(run.output, std::string(nameOf(program)) + ": " + refusal + "\n");
      EXPECT_EQ(listing(world.home), before) << "the victim's files changed";
      EXPECT_EQ(cloud_->service->requests().size(), sentBefore) << "something was sent";
    }
  }
}

// The attacker's folder in /tmp, where the user's data folder was to be
// made: the first run is refused and makes nothing there; the attacker then
// puts a link to a private folder of the user's in its place; the next run
// is refused too, and the private folder is as it was.
TEST_F(DataFolderTrust, ASwapBetweenTwoRunsRedirectsNothing) {
  for (Program program : {Program::kCore, Program::kApplication}) {
    SCOPED_TRACE(nameOf(program));
    TwoUsers world;
    makeAs(world.tmp + "/shared", 0777, kAttacker);
    const std::string data = world.tmp + "/shared/d";
    const std::string before = listing(world.home);
    const CommandResult first = run(world, program, data);
    EXPECT_EQ(first.exitCode, 2) << first.output;
    EXPECT_FALSE(fs::exists(data)) << "the first run made its folder in the attacker's";
    linkAs(world.home + "/private", data, kAttacker);
    const CommandResult second = run(world, program, data);
    EXPECT_EQ(second.exitCode, 2) << second.output;
    EXPECT_NE(second.output.find(" belongs to another user"), std::string::npos) << second.output;
    EXPECT_EQ(listing(world.home), before) << "the victim's files changed";
  }
}

// The application with HOME behind a link of the user's own and no
// HALVIO_HOME (its default folders below HOME): it starts, its database in
// the folder the link leads to.
TEST_F(DataFolderTrust, TheApplicationStartsWithAHomeBehindALink) {
  TwoUsers world;
  makeAs(world.top.path() + "/disk", 0755, kVictim);
  fs::rename(world.home, world.top.path() + "/disk/home");
  linkAs(world.top.path() + "/disk/home", world.home, kVictim);
  const CommandResult run = this->run(world, Program::kApplication, "");
  expectWorked(Program::kApplication, run, world.top.path() + "/disk/home/.local/share/halvio/halvio.db");
  struct stat st {};
  ASSERT_EQ(::stat((world.top.path() + "/disk/home/.cache/halvio/halvio.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever of its data folder a program cannot open, it says which file and
// why, with status 2, before anything is sent: never an abort (134).
TEST_F(DataFolderTrust, AStartThatCannotOpenItsDataFolderSaysWhy) {
  const std::string attacker = std::to_string(kAttacker);
  const struct {
    const char* what;
    std::function<void(const std::string& data)> arrange;
    std::string application;  // # for the data folder
    std::string core;         // a line of halvio-core's output
  } cases[] = {
      {"the data folder is another user's", [](const std::string& d) { makeAs(d, 0700, kAttacker); },
       "halvio: the data folder # cannot be used: # (mode 0700, owner uid " + attacker +
           ") belongs to another user; only folders of root or of this user are trusted",
       "halvio-core: the data folder # cannot be used: # (mode 0700, owner uid " + attacker +
           ") belongs to another user; only folders of root or of this user are trusted"},
      {"a folder in place of the lock file", [](const std::string& d) { makeAs(d + "/halvio.lock", 0700, kVictim); },
       "halvio: cannot open the lock file #/halvio.lock: Is a directory",
       "halvio-core: cannot open the lock file #/halvio.lock: Is a directory"},
      {"the documents folder is another user's",
       [](const std::string& d) { makeAs(d + "/documents", 0700, kAttacker); },
       "halvio: the documents folder #/documents cannot be used: #/documents (mode 0700, owner uid " + attacker +
           ") belongs to another user; only folders of root or of this user are trusted",
       "halvio-core: the documents folder #/documents cannot be used: #/documents (mode 0700, owner uid " +
           attacker + ") belongs to another user; only folders of root or of this user are trusted"},
      {"a file in place of the file cache's folder",
       [](const std::string& d) {
         makeAs(d + "/documents", 0700, kVictim);
         writeAs(d + "/documents/Cache", "", 0600, kVictim);
       },
       "halvio: the file cache folder #/documents/Cache cannot be used: #/documents/Cache is not a folder",
       "halvio-core: the file cache folder #/documents/Cache cannot be used: #/documents/Cache is not a folder"},
      {"a file in place of the settings folder", [](const std::string& d) { writeAs(d + "/config", "", 0600, kVictim); },
       "halvio: the settings folder #/config cannot be used: #/config is not a folder",
       "halvio-core: the settings folder #/config cannot be used: #/config is not a folder"},
      {"a folder in place of the log",
       [](const std::string& d) {
         makeAs(d + "/caches", 0700, kVictim);
         makeAs(d + "/caches/halvio.log", 0700, kVictim);
         makeAs(d + "/core.log", 0700, kVictim);
       },
       "halvio: the log #/caches/halvio.log cannot be used: #/caches/halvio.log is a folder, not a file",
       "halvio-core: the log #/core.log cannot be used: #/core.log is a folder, not a file"},
      {"a folder in place of the database",
       [](const std::string& d) {
         makeAs(d + "/documents", 0700, kVictim);
         makeAs(d + "/documents/halvio.db", 0700, kVictim);
       },
       "halvio: the database #/documents/halvio.db cannot be opened: unable to open database file",
       "1. FAILED: data folder: # cannot hold the database and the file cache: cannot open the database "
       "#/documents/halvio.db: unable to open database file (nothing was sent)"},
      {"a link in place of the database",
       [](const std::string& d) {
         makeAs(d + "/documents", 0700, kVictim);
         linkAs(d + "/../home/private/secret", d + "/documents/halvio.db", kVictim);
       },
       "halvio: the database #/documents/halvio.db cannot be opened: a link stands in its place; the database is a "
       "file of the data folder",
       "1. FAILED: data folder: # cannot hold the database and the file cache: cannot open the database "
       "#/documents/halvio.db: a link stands in its place; the database is a file of the data folder (nothing was "
       "sent)"},
  };
  for (Program program : {Program::kCore, Program::kApplication}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(nameOf(program)) + ": " + c.what);
      TwoUsers world;
      const std::string data = world.top.path() + "/data";
      makeAs(data, 0700, kVictim);
      c.arrange(data);
      std::string expected = program == Program::kCore ? c.core : c.application;
      for (std::size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, data);
      const std::size_t sentBefore = cloud_->service->requests().size();
      const CommandResult run = runCommandWithEnv(command(world, program, data), {}, "", std::chrono::seconds(120));
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(expected + "\n"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
      EXPECT_EQ(cloud_->service->requests().size(), sentBefore) << "something was sent";
      EXPECT_EQ(readFile(world.home + "/private/secret"), "the victim's own\n");
    }
  }
}

// Neither program can be read by another process of its user (the password
// is in its memory): it is not dumpable from its start. Each is held while
// it opens its password file (a named pipe), and looked at then.
TEST_F(DataFolderTrust, NeitherProgramIsDumpable) {
  for (Program program : {Program::kCore, Program::kApplication}) {
    SCOPED_TRACE(nameOf(program));
    TwoUsers world;
    const std::string pipe = world.home + "/password-pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::chown(pipe.c_str(), kVictim, kVictim), 0);
    ChildProcess child(command(world, program, world.home + "/data", pipe), world.top.path() + "/out");
    // The writer's end opens once the program opens the pipe to read it.
    std::future<int> writer = std::async(std::launch::async, [&] { return ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC); });
    if (writer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the program never opened its password file: " << readFile(world.top.path() + "/out");
      const int unblock = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ::close(writer.get());
      ::close(unblock);
      continue;
    }
    const int fd = writer.get();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(memoryOwner(child.pid()), 0u) << "the program is dumpable";
    ::close(fd);
    child.kill();
  }
}

}  // namespace
}  // namespace halvio::test
