/*
 * Forks a child that runs the given body and writes lines into a pipe, while the parent reads them
 * until end of file, passes each whole line on as it comes and only then waits for the child.
 * Reading first keeps a child with much to say from blocking on a full pipe.
 */
#include "support/forked_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace halvio::test {

ChildEnd inChild(const std::function<void(const Say& say)>& body,
                 const std::function<void(pid_t child, const std::string& line)>& whenSaid) {
  ChildEnd end;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return end;
  const pid_t child = ::fork();
  if (child < 0) return end;
  if (child == 0) {
    ::close(report[0]);
    const int out = report[1];
    const Say say = [out](const std::string& line) {
      const std::string text = line + "\n";
      if (::write(out, text.data(), text.size()) < 0) ::_exit(9);
    };
    try {
      body(say);
    } catch (const std::exception& e) {
      say(std::string("threw: ") + e.what());
    }
    ::_exit(8);  // body must end the child
  }
  ::close(report[1]);
  std::string pending;
  char buffer[256];
  // End of file comes once no process holds the write end, which is why the parent closed its own
  // copy above.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    end.said.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
      if (whenSaid) whenSaid(child, pending.substr(0, eol));
  }
  ::close(report[0]);
  while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

}  // namespace halvio::test
