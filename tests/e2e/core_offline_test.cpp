// halvio-core at home when the cloud service is out of reach or says
// nothing: the device stored in its data folder is reached on the local
// network at its last address, checked against the serial the last device
// list gave, with the account's credentials. Against the whole local test
// bed, the program run as a user runs it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/scripted_http_server.h"
#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/host_names.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

// One value of the data folder's database.
std::string storedText(const std::string& dataDir, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open((dataDir + "/documents/halvio.db").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

void changeStored(const std::string& dataDir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/documents/halvio.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The bed's arguments with the run's own data folder and time limit, the
// device left up.
std::vector<std::string> arguments(const LocalBed& bed, const std::string& data, const char* timeout) {
  return LocalBed::withOptions(bed.coreArguments(false), {"--data", data, "--timeout", timeout});
}

// A run that signed in stored the device (its serial, its address) in the
// data folder.
void firstRun(LocalBed& bed, const std::string& data) {
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, arguments(bed, data, "30"), printing());
  ASSERT_EQ(run.exitCode, 0) << joined(run.lines) << joined(run.errorLines);
  ASSERT_EQ(storedText(data, "SELECT serial || ' ' || ip FROM devices"), "SN0001 127.0.0.2");
}

// The service out of reach (its port dropping every packet, or its name
// unresolvable with no name server reachable): the same folder is listed
// from the stored device, live (a file written on the device since is
// there), the SMB session the account's, and the run ends with 3 and a
// warning naming the cloud's cause. Before, the run failed at the sign-in.
TEST(CoreOffline, TheFolderIsListedFromTheStoredDeviceWithTheCloudsCause) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    LocalBed::CloudOutage outage;
    const char* what;
    const char* cause;
  };
  for (const Case& c : {Case{LocalBed::CloudOutage::kPortDropped, "its port dropped", "did not answer within 5 s"},
                        Case{LocalBed::CloudOutage::kNameUnresolvable, "its name unresolvable",
                             "Temporary failure in name resolution"}}) {
    SCOPED_TRACE(c.what);
    if (c.outage == LocalBed::CloudOutage::kNameUnresolvable && !privateNames()) continue;
    LocalBed bed(testBed());
    bed.start();
    TempDir data("halvio-core-offline");
    firstRun(bed, data.path());
    if (::testing::Test::HasFatalFailure()) return;
    bed.cutCloud(c.outage);
    writeFile(bed.sharePath() + "/Holiday 2024/written-since.txt", "written on the device since");

    const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, arguments(bed, data.path(), "5"), printing());
    const std::string output = joined(run.lines) + joined(run.errorLines);
    EXPECT_EQ(run.exitCode, 3) << output;
    EXPECT_TRUE(hasLine(run.lines, "1. not signed in: the cloud service at " + bed.cloudUrl() +
                                       " is not reached; the devices stored in the data folder are used"))
        << output;
    EXPECT_TRUE(hasLineStarting(run.errorLines, "halvio-core: warning: the cloud service is not reached (the "
                                                    "cloud service at " +
                                                        bed.cloudUrl().substr(8)))
        << output;
    EXPECT_TRUE(mentions(run.errorLines, c.cause)) << output;
    EXPECT_TRUE(hasLineStarting(
        run.lines, "     Home NAS (id halvio-nas): no word from the service (it is not reached); connection: "))
        << output;
    EXPECT_TRUE(hasLineStarting(run.lines, "3. connected to Home NAS over the local network (LAN) at 127.0.0.2"))
        << output;
    EXPECT_TRUE(hasLine(run.lines, "     SMB user: alice (the account's)")) << output;
    EXPECT_TRUE(hasLine(run.lines, "4. shares of Home NAS: Public")) << output;
    EXPECT_TRUE(hasLineStarting(run.lines, "     written-since.txt  27 bytes")) << output;
    EXPECT_FALSE(mentions(run.lines, "FAILED")) << output;
  }
}

// A sign-in the service answers and then a device list that does not come:
// the stored device is opened with the account's credentials (never the
// peer network's user, which the device's SMB server takes as a guest),
// and no line says what the service did not say. Before: "SMB user:
// alice-p2p (the peer network's)", a guest warning, "Access denied", and
// "service reports signed out of the peer network".
TEST(CoreOffline, AListThatDidNotComeOpensTheStoredDeviceWithTheAccountsCredentials) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  TempDir data("halvio-core-no-list");
  firstRun(bed, data.path());
  if (::testing::Test::HasFatalFailure()) return;
  bed.cloud().dropMidList(true);  // the list cut off: it does not come

  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, arguments(bed, data.path(), "20"), printing());
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 3) << output;
  EXPECT_TRUE(hasLineStarting(run.lines, "1. signed in as alice")) << output;
  EXPECT_TRUE(hasLineStarting(run.lines,
                                  "     Home NAS (id halvio-nas): no word from the service (the device list did not "
                                  "come); connection: "))
      << output;
  EXPECT_FALSE(mentions(run.lines, "signed out of the peer network")) << output;
  EXPECT_TRUE(hasLine(run.lines, "     SMB user: alice (the account's)")) << output;
  EXPECT_TRUE(hasLine(run.lines, "4. shares of Home NAS: Public")) << output;
  EXPECT_FALSE(mentions(run.errorLines, "guest")) << output;
  EXPECT_TRUE(mentions(run.errorLines, "the device list was not refreshed")) << output;
}

// A stored address where a host takes the connection and says nothing costs
// the connect its check's own short limit, not the whole connect: the
// device is found where the service says it is, and the stored address is
// corrected. Before, "--timeout 10" failed "still waiting for the device's
// answer at 127.0.0.9:10000", run after run.
TEST(CoreOffline, AStoredAddressThatSaysNothingCostsOnlyItsCheck) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  TempDir data("halvio-core-mute-address");
  firstRun(bed, data.path());
  if (::testing::Test::HasFatalFailure()) return;
  ScriptedHttpServer::Options at;
  at.address = "127.0.0.9";
  at.port = 10000;
  ScriptedHttpServer mute(at, [](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.silent = true;
    return reply;
  });
  changeStored(data.path(), "UPDATE devices SET ip = '127.0.0.9'");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const CoreRunResult result = runCore(HALVIO_CORE_PROGRAM, arguments(bed, data.path(), "10"), printing());
    const std::string output = joined(result.lines) + joined(result.errorLines);
    EXPECT_EQ(result.exitCode, 0) << output;
    EXPECT_TRUE(hasLineStarting(result.lines, "3. connected to Home NAS over the local network (LAN) at 127.0.0.2"))
        << output;
    EXPECT_EQ(storedText(data.path(), "SELECT ip FROM devices"), "127.0.0.2") << "the stored address corrected";
  }
  EXPECT_EQ(mute.requests().size(), 1u) << "asked once, by the first run; the corrected address after it";
}

}  // namespace
}  // namespace halvio::test
