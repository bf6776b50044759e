#include "platform/process_init.h"

#include <openssl/crypto.h>
#include <tinyxml.h>

#include <csignal>
#include <mutex>

namespace halvio {

void initProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    // OpenSSL's own clean-up at exit would drop the thread-exit handlers of
    // every thread still alive, so a worker that ends just after it never
    // frees its per-thread random generator. Its state lives until the
    // process ends instead; each thread's generator goes with its thread.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    TiXmlBase::SetCondenseWhiteSpace(false);
  });
}

}  // namespace halvio
