// Main of every test program: each test process gets a private network
// namespace with only loopback up, so real peers started by a test (smbd on
// 445, minidlna on 8200, doubles on fixed ports) never collide with a test
// running in parallel and nothing leaves the machine.
#include <gtest/gtest.h>

#include "platform/process_init.h"
#include "support/netns.h"

int main(int argc, char** argv) {
  // Before any thread starts: a namespace belongs to the thread that entered it
  // and to the threads it creates afterwards.
  halvio::test::enterPrivateNetwork();
  halvio::initProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
