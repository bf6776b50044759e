#include <cstdio>
#include <cstdlib>

#include "fuzz/support/fuzz_target.h"

namespace halvio::fuzz {

void noteRefusal(const std::exception& e) {
  static const bool verbose = std::getenv("HALVIO_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "refused: %s\n", e.what());
}

void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace halvio::fuzz
