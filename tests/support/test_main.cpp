// Main of every test program: each test process gets a private network
// namespace with only loopback up, so real peers started by a test (smbd on
// 445, minidlna on 8200, doubles on fixed ports) never collide with a test
// running in parallel and nothing leaves the machine; and name files of its
// own (support/host_names.h).
#include <gtest/gtest.h>

#include "platform/process_init.h"
#include "support/host_names.h"
#include "support/netns.h"

int main(int argc, char** argv) {
  // Before any thread starts: a namespace belongs to the thread that entered it
  // and to the threads it creates afterwards.
  halvio::test::enterPrivateNetwork();
  // And name files of its own: the cloud service is reached by a host name
  // that only this process resolves.
  if (halvio::test::privateNetwork()) halvio::test::enterPrivateNames();
  halvio::initProcess();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // CTest runs a whole suite per process: the process counts as skipped
  // (exit 77) only when every case it ran was skipped; a suite with some
  // skipped cases and the rest passed passes, and the skips show in its output.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
    return 77;
  return result;
}
