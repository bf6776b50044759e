#include "fuzz/support/small_stack.h"

#include <pthread.h>

#include "fuzz/support/fuzz_target.h"

namespace halvio::fuzz {
namespace {

void* runWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void runOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  HALVIO_FUZZ_CHECK(pthread_attr_init(&attributes) == 0);
  HALVIO_FUZZ_CHECK(pthread_attr_setstacksize(&attributes, kSmallStackBytes) == 0);
  pthread_t thread;
  HALVIO_FUZZ_CHECK(pthread_create(&thread, &attributes, runWork, const_cast<std::function<void()>*>(&work)) == 0);
  pthread_attr_destroy(&attributes);
  HALVIO_FUZZ_CHECK(pthread_join(thread, nullptr) == 0);
}

}  // namespace halvio::fuzz
