#include "app_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "model/db/db_helper.h"

namespace halvio::bench {
namespace {

using Clock = std::chrono::steady_clock;

// User + system seconds of every thread of pid so far.
double cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmHWM"/"VmRSS" line of /proc/pid/status, in MiB.
double memoryOf(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts argv with env added to this process's environment, its output to
// log; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for pid up to limit; its status, or -1 when it still runs.
int waitUpTo(pid_t pid, std::chrono::milliseconds limit, rusage* usage = nullptr) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = usage ? ::wait4(pid, &status, WNOHANG, usage) : ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// The data folder as an earlier run left it: the user signed in once and
// chose the backup folder.
void prepareData(const AppRun& run) {
  boost::filesystem::create_directories(run.data);
  ::chmod(run.data.c_str(), 0700);
  const char* before = std::getenv("HALVIO_HOME");
  const std::string kept = before ? before : "";
  ::setenv("HALVIO_HOME", run.data.c_str(), 1);
  {
    DbHelper db;
    db.setActiveUser(run.user, "");
    db.setBackupUrl(run.backupUrl.c_str(), run.user.c_str());
  }
  if (before)
    ::setenv("HALVIO_HOME", kept.c_str(), 1);
  else
    ::unsetenv("HALVIO_HOME");
}

// The home of the run: its Pictures folder is the library (as xdg-user-dir
// tells it), the password in a file of its own.
void prepareHome(const AppRun& run) {
  boost::filesystem::create_directories(run.home + "/.config");
  ::chmod(run.home.c_str(), 0700);
  std::ofstream(run.home + "/.config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << run.library << "\"\n";
  std::ofstream password(run.home + "/password");
  password << run.password << "\n";
  ::chmod((run.home + "/password").c_str(), 0600);
}

}  // namespace

AppFigures runApplication(const AppRun& run) {
  prepareData(run);
  prepareHome(run);
  const std::vector<std::string> env = {"DISPLAY=" + run.display, "HOME=" + run.home,
                                        "XDG_CONFIG_HOME=" + run.home + "/.config", "HALVIO_HOME=" + run.data,
                                        "QT_QPA_PLATFORM=xcb"};
  std::atomic<pid_t> pid{-1};
  std::atomic<double> cpuAtFirst{0}, cpuAtLast{0}, rssAtThousand{0};
  std::atomic<long long> firstAt{0};
  FolderArrivals arrivals(run.backupFolder, [&](std::size_t arrived) {
    if (arrived == 1) {
      cpuAtFirst = cpuOf(pid);
      firstAt = Clock::now().time_since_epoch().count();
    }
    if (arrived == 1000) rssAtThousand = memoryOf(pid, "VmRSS");
    if (arrived == run.photos) cpuAtLast = cpuOf(pid);
  });
  const auto started = Clock::now();
  const std::string log = run.home + "/halvio.log";
  pid = spawn({run.program, "--cloud-url", run.cloudUrl, "--ca-file", run.caFile, "--user", run.user,
               "--password-file", run.home + "/password", "--network", "online"},
              env, log);
  // The user brings the photos tab to the front as soon as the window shows:
  // a click on it, the middle of the tab bar's three tabs at the window's
  // foot. The desktop has no keyring here, so the application says once
  // that it cannot keep the password: the user answers OK when it comes.
  // (The window may be made again while it starts: each step is tried
  // again until the click lands; a second click once it has settled costs
  // nothing on a tab already in front.)
  const pid_t keys = spawn({"sh", "-c",
                            "click() { for i in $(seq 1 120); do "
                            "w=$(xdotool search --onlyvisible --name '^Halvio$' 2>/dev/null | tail -n 1); "
                            "if [ -n \"$w\" ] && xdotool windowactivate --sync \"$w\" && "
                            "eval \"$(xdotool getwindowgeometry --shell \"$w\")\" && [ \"${HEIGHT:-0}\" -gt 100 ] && "
                            "xdotool mousemove --window \"$w\" $((WIDTH / 2)) $((HEIGHT - 12)) click 1; "
                            "then return 0; fi; sleep 0.5; done; return 1; }; "
                            "click && sleep 1.5 && click"},
                           env, run.home + "/xdotool.log");
  const pid_t answer = spawn({"sh", "-c",
                              "w=$(xdotool search --sync --onlyvisible --name '^Password not remembered' | head -n "
                              "1) && xdotool windowactivate --sync \"$w\" key Return"},
                             env, run.home + "/xdotool-alert.log");
  if (waitUpTo(keys, std::chrono::seconds(60)) != 0) {
    ::kill(keys, SIGKILL);
    ::waitpid(keys, nullptr, 0);
    ::kill(answer, SIGKILL);
    ::waitpid(answer, nullptr, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("the photos tab could not be brought to the front: " + tail(run.home + "/xdotool.log") +
                             "\n" + tail(log));
  }
  bool arrivedAll = false;
  while (!arrivedAll) {
    arrivedAll = arrivals.waitFor(run.photos, std::chrono::seconds(1));
    if (!arrivedAll && (waitUpTo(pid, std::chrono::milliseconds(0)) >= 0 ||
                        Clock::now() - started > std::chrono::hours(2))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error("the application stopped or did not back up all " + std::to_string(run.photos) +
                               " photos (" + std::to_string(arrivals.times().size()) + " arrived): " + tail(log));
    }
  }
  AppFigures f;
  f.rates = ratesOf(arrivals.times());
  f.cpuPerPhotoMs = run.photos > 1 ? 1000.0 * (cpuAtLast - cpuAtFirst) / static_cast<double>(run.photos - 1) : 0;
  f.rssAtThousandMiB = rssAtThousand;
  f.secondsToFirst =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(firstAt.load())) - started).count();
  // The last records and the tab's last refresh.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.rssAtEndMiB = memoryOf(pid, "VmRSS");
  f.peakMiB = memoryOf(pid, "VmHWM");
  if (!run.screenshot.empty()) {
    const pid_t shot = spawn({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", run.display, "-frames:v", "1",
                              run.screenshot},
                             env, run.home + "/ffmpeg.log");
    if (waitUpTo(shot, std::chrono::seconds(30)) < 0) {
      ::kill(shot, SIGKILL);
      ::waitpid(shot, nullptr, 0);
    }
  }
  // An alert that never came is not waited for.
  if (waitUpTo(answer, std::chrono::milliseconds(0)) < 0) {
    ::kill(answer, SIGKILL);
    ::waitpid(answer, nullptr, 0);
  }
  ::kill(pid, SIGTERM);
  rusage usage{};
  if (waitUpTo(pid, std::chrono::seconds(30), &usage) < 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, nullptr, 0, &usage);
  }
  f.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

}  // namespace halvio::bench
