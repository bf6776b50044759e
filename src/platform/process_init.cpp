#include "platform/process_init.h"

#include <tinyxml.h>

#include <csignal>
#include <mutex>

namespace halvio {

void initProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    TiXmlBase::SetCondenseWhiteSpace(false);
  });
}

}  // namespace halvio
