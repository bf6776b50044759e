// A worker thread that has drawn random bytes from OpenSSL ends only after the
// program's main has returned, once OpenSSL's own exit handlers would have run.
// Built with the sanitizers of the tree and run by CTest: the leak checker
// fails the run when the thread's random generator is not freed with it, which
// is what happened to threads ending during exit before halvio::initProcess
// kept OpenSSL's state for the life of the process.
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process_init.h"

namespace {

std::mutex lock;
std::condition_variable changed;
bool drawn = false;
bool released = false;
std::thread* worker = nullptr;

// Registered before OpenSSL starts, so it runs after OpenSSL's exit handlers
// and before the leak check, which was registered before both.
void releaseWorker() {
  {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  worker->join();
  delete worker;
}

}  // namespace

int main() {
  std::atexit(releaseWorker);
  halvio::initProcess();
  worker = new std::thread([] {
    unsigned char bytes[16];
    const int ok = RAND_bytes(bytes, sizeof bytes);
    std::unique_lock<std::mutex> hold(lock);
    drawn = ok == 1;
    changed.notify_all();
    changed.wait(hold, [] { return released; });
  });
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [] { return drawn; });
  std::printf("random bytes drawn on a worker that ends after main\n");
  return 0;
}
