/*
 * Finds the folder to use for pictures and shortens paths for display. A folder set by
 * usePicturesFolder() wins; otherwise the xdg-user-dir program is run and its answer used if it is
 * an absolute path other than the home folder, with ~/Pictures as the last resort. The answer is
 * not kept, so each call without a chosen folder starts the program again and may block for its
 * time limit.
 */
#include "platform/pictures_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/log.h"

extern char** environ;

namespace halvio {
namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  std::string path = home ? home : "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The first line xdg-user-dir prints for PICTURES; empty when it cannot run,
// fails or takes too long.
std::string askXdgUserDir() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy made on its standard
  // output does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char program[] = "xdg-user-dir";
  char argument[] = "PICTURES";
  char* argv[] = {program, argument, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  // The write end is closed next in this process too: while it stayed open here, the read loop
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }

  std::string text;
  // One deadline for the whole exchange, on a clock that setting the system time does not move;
  // each poll gets only what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool finished = false;
  while (!finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Past 8192 bytes the output is still read but dropped, so that the program does not block on
    // a full pipe.
    if (n <= 0) finished = true;
    else if (text.size() < 8192) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Killed before the wait, which would otherwise last as long as the program does. The wait is
  // needed in either case, or a zombie would remain.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string& chosenFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

void usePicturesFolder(const std::string& path) { chosenFolder() = path; }

std::string defaultPicturesFolder() {
  if (!chosenFolder().empty()) return chosenFolder();
  const std::string home = homeFolder();
  const std::string answer = askXdgUserDir();
  // The home folder itself as the answer means that no Pictures folder is set up.
  if (!answer.empty() && answer[0] == '/' && answer != home) return answer;
  if (!answer.empty()) HALVIO_LOG("Photo library: xdg-user-dir names no Pictures folder; using ~/Pictures");
  return home + "/Pictures";
}

std::string folderForUser(const std::string& path) {
  const std::string home = homeFolder();
  // An empty HOME or "/" is too short to abbreviate, so the path stays whole. With /home/anna,
  // "/home/anna/Pictures" becomes "~/Pictures".
  if (home.size() < 2 || path.compare(0, home.size(), home) != 0) return path;
  if (path.size() == home.size()) return "~";
  if (path[home.size()] != '/') return path;  // "/home/anna2" is not below "/home/anna"
  return "~" + path.substr(home.size());
}

}  // namespace halvio
