#pragma once

namespace halvio::test {

// Moves the calling thread (the test process's main thread, before any other
// thread exists) into a new network namespace and brings its loopback up.
// Idempotent. When the process may not do so (not root), it stays where it is
// and privateNetwork() reports false.
void enterPrivateNetwork();

// True when this process runs in a private network namespace of its own, so
// that it may bind fixed ports such as 445 on 127.0.0.1.
bool privateNetwork();

}  // namespace halvio::test

// Skips the current test when it needs a private network namespace to own fixed
// ports and the process could not get one.
#define HALVIO_REQUIRE_PRIVATE_NETWORK()                                              \
  do {                                                                                \
    if (!::halvio::test::privateNetwork()) GTEST_SKIP() << "needs a private network namespace (run as root)"; \
  } while (0)
