#include "platform/process_init.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace halvio {

namespace {

// A standard descriptor the program was started without (`>&-`) is taken by
// /dev/null before any file is opened, so that no file of the program (its
// lock, its log, a database) becomes standard input, output or error and
// takes what is meant for them. It is opened the other way round (standard
// output and error for reading, standard input for writing): every read or
// write on it still fails as on a closed descriptor, so a run whose standard
// output cannot be written says so and fails, as it would have.
void occupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not closed on exec: a program started from here finds it in its place.
    const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOFOLLOW);
    // The lowest free number: this one, as those below it are open.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

void initProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    occupyClosedStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    // OpenSSL's own clean-up at exit would drop the thread-exit handlers of
    // every thread still alive, so a worker that ends just after it never
    // frees its per-thread random generator. Its state lives until the
    // process ends instead; each thread's generator goes with its thread.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    TiXmlBase::SetCondenseWhiteSpace(false);
  });
}

void keepMemoryPrivate() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace halvio
