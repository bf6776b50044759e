/*
 * Checks how HalvioClient reads a device record through the cloud relay and how it works out the
 * folder of a share. The fixture signs in to a simulated cloud service; requestDeviceInfo then
 * asks that service, while the LAN search and getSharePath also contact device doubles on loopback
 * addresses. Tests prepare the doubles, call the client and compare both its result and the
 * requests that the doubles logged. Cloud and device doubles are given the same token registry, so
 * both sides work with the same tokens.
 */
#include <openssl/evp.h>

#include <memory>

#include <gtest/gtest.h>

#include "cloud/halvio_client.h"
#include "cloud_test_support.h"
#include "doubles/device_http/device_http_double.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Mode = DeviceHttpDouble::Port10000;

struct RelayTest : ::testing::Test {
  // bed must stay declared before client: members are built in this order, and the initialiser of
  // client already calls bed.settings().
  CloudBed bed;
  HalvioClient client{bed.settings()};
  DeviceInfo info;
  void SetUp() override {
    CloudDevice d;
    d.username = "dev-a";
    d.id = "c1";
    d.model = "NX200";
    d.serial = "SN0001";
    d.firmware = "6.3.1";
    bed.service->addDevice(d);
    ASSERT_TRUE(client.login("alice", "secret"));
    // The sign-in is in the request log by now. Without this line the tests that expect an empty
    // log would fail.
    bed.service->clearLog();
    info.userName = "dev-a";
    info.cloudId = "c1";
  }
  std::unique_ptr<DeviceHttpDouble> device(const std::string& address, Mode mode, const std::string& described = "",
                                           bool management = false) {
    DeviceHttpDouble::Options options;
    options.address = address;
    options.port10000 = mode;
    options.serial = "SN0001";
    options.describedSerial = described;
    options.management = management;
    options.tokens = bed.service->tokenRegistry();
    return std::make_unique<DeviceHttpDouble>(options);
  }
};

// EVP_DecodeBlock counts padding as decoded zero bytes, so the result can end in one or two NULs.
// The callers' find() checks are not disturbed by them. Input that does not decode gives an empty
// string.
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST_F(RelayTest, ReadsTheSystemInformation) {
  EXPECT_TRUE(client.requestDeviceInfo(info, false));
  EXPECT_EQ("NX200", info.model);
  EXPECT_EQ("SN0001", info.serial);
  EXPECT_EQ(6, info.firmware.major);
  EXPECT_EQ(3, info.firmware.minor);
  EXPECT_EQ(1, info.firmware.patch);
  EXPECT_EQ(1, info.online);
  // With false as the second argument no LAN search runs: the address is "-1" and the log holds a
  // single relay call.
  EXPECT_EQ("-1", info.lanAddress);
  auto calls = bed.service->calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("/client/entry", calls[0].path);
  EXPECT_EQ("/root/devices/c1/dbbroker", calls[0].moniker);
  EXPECT_EQ("getznl", calls[0].method);
  EXPECT_EQ("text", calls[0].bodyType);
  const std::string head = "<value><![CDATA[", tail = "]]></value>";
  ASSERT_EQ(0u, calls[0].bodyXml.find(head));
  // The encoded document is what remains between head and tail: 16 and 11 characters, so a body of
  // 127 characters holds 100 of base64. The next check would find a '<' if the cut were wrong, and
  // it also demands base64 without line breaks.
  std::string encoded = calls[0].bodyXml.substr(head.size(), calls[0].bodyXml.size() - head.size() - tail.size());
  EXPECT_EQ(std::string::npos, encoded.find_first_of("\r\n<"));
  std::string document = unbase64(encoded);
  EXPECT_EQ(0u, document.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_NE(std::string::npos, document.find("src=\"dpv_1377169706000\" dst=\"nas\""));
  EXPECT_NE(std::string::npos, document.find("xmlns=\"urn:corvane:nas:brennixd\""));
  EXPECT_EQ("SystemInfo", calls[0].znlResource);
}

// The client has to give up before sending: without a cloud id there is no device to address, so
// it returns false and leaves the model alone.
TEST_F(RelayTest, RecordWithoutCloudIdSendsNothing) {
  info.cloudId.clear();
  info.model = "keep";
  EXPECT_FALSE(client.requestDeviceInfo(info, true));
  EXPECT_EQ("keep", info.model);
  EXPECT_EQ(3, info.online);
  EXPECT_TRUE(bed.service->requests().empty());
}

TEST_F(RelayTest, NoResultMeansOfflineAndErrorsChangeNothing) {
  bed.service->withoutResultFor("getznl");
  info.model = "keep";
  EXPECT_TRUE(client.requestDeviceInfo(info, false));
  EXPECT_EQ(2, info.online);
  EXPECT_EQ("keep", info.model);

  DeviceInfo other;
  other.cloudId = "c1";
  // The switch set by withoutResultFor is still on, but the service looks at failures first, so
  // this reply is an error and not a document without result.
  bed.service->failMethod("getznl", "Device offline");
  EXPECT_TRUE(client.requestDeviceInfo(other, false));
  EXPECT_EQ(3, other.online);
  EXPECT_EQ("", other.model);
}

// A relay reply the guarded XML reader refuses is no result: the device counts
// as offline and keeps its record, as for a reply that is not XML. Before, the
// model was read from it.
TEST_F(RelayTest, HostileXmlIsNoResult) {
  // The first reply contains the bytes C0 AF, an overlong sequence that UTF-8 forbids. In the
  // second, the seven outer levels are the five of znlResult plus SystemInfo and Model, which
  // makes 65 in total.
  const std::string bodies[] = {
      znlResult("<SystemInfo><Model>NX\xC0\xAF</Model></SystemInfo>"),
      znlResult("<SystemInfo><Model>NX" + nestedElements(58) + "</Model></SystemInfo>"),  // 7 + 58 levels
  };
  for (const std::string& body : bodies) {
    bed.service->rawBodyFor("getznl:SystemInfo", body);
    // Both fields are set again in each round, so that a value left by the round before cannot
    // satisfy the checks.
    info.model = "keep";
    info.online = 0;
    EXPECT_TRUE(client.requestDeviceInfo(info, false));
    EXPECT_EQ(2, info.online);
    EXPECT_EQ("keep", info.model);
  }
  // The counterpart at the limit: 7 + 57 = 64 levels are still read, one fewer than the refused
  // reply. The model is only the text in front of the nested elements.
  bed.service->rawBodyFor("getznl:SystemInfo",
                          znlResult("<SystemInfo><Model>NX" + nestedElements(57) + "</Model></SystemInfo>"));
  EXPECT_TRUE(client.requestDeviceInfo(info, false));
  EXPECT_EQ(1, info.online);
  EXPECT_EQ("NX", info.model);
}

TEST_F(RelayTest, FindsTheLocalAddressAmongTheLinks) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  CloudDevice d;
  d.username = "dev-b";
  d.id = "c2";
  d.serial = "SN0001";
  d.links = {{"127.0.0.5", ""}, {"127.0.0.2", "down"}, {"127.0.0.4", "up"}};
  d.aggregates = {{"127.0.0.4", ""}, {"127.0.0.3", ""}};
  bed.service->addDevice(d);
  auto downButRight = device("127.0.0.2", Mode::Describes);
  auto wrong = device("127.0.0.4", Mode::Describes, "OTHER");
  auto right = device("127.0.0.3", Mode::CheckSerialOnly);
  info.cloudId = "c2";
  EXPECT_TRUE(client.requestDeviceInfo(info, true));
  EXPECT_EQ("127.0.0.3", info.lanAddress);
  EXPECT_TRUE(downButRight->descriptionRequests().empty());
  EXPECT_EQ(2u, wrong->descriptionRequests().size());  // listed twice, probed twice
  auto calls = bed.service->calls();
  // One call for SystemInfo, then one for each address list, links before aggregates.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("network_link_list", calls[1].znlResource);
  EXPECT_EQ("aggregate", calls[2].znlResource);
}

// A search that ran without success gives "", which differs from the "-1" of a record for which no
// search was made.
TEST_F(RelayTest, SearchThatFindsNothingLeavesAnEmptyAddress) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  CloudDevice d;
  d.id = "c2";
  d.username = "dev-b";
  d.links = {{"127.0.0.5", ""}};
  d.aggregates = {{"127.0.0.6", ""}};
  bed.service->addDevice(d);
  info.cloudId = "c2";
  EXPECT_TRUE(client.requestDeviceInfo(info, true));
  EXPECT_EQ("", info.lanAddress);

  bed.service->clearLog();
  // The key names one relay document, so SystemInfo still answers and only the link list fails.
  // Failed calls are logged too, hence two calls below.
  bed.service->failMethod("getznl:network_link_list", "busy");
  info.lanAddress = "-1";
  EXPECT_TRUE(client.requestDeviceInfo(info, true));
  EXPECT_EQ("", info.lanAddress);
  EXPECT_EQ(2u, bed.service->calls().size());  // the aggregates are not asked
}

struct SharePathTest : RelayTest {
  std::unique_ptr<DeviceHttpDouble> nas;
  void startNas(bool router = false) {
    DeviceHttpDouble::Options options;
    options.address = "127.0.0.2";
    options.serial = "SN0001";
    options.router = router;
    // The name photos occurs twice. The first entry has no path and must decide the lookup, so
    // "/never" must not come back.
    options.shares = {{"Public", "/mnt/HD/Public", true}, {"photos", "", false}, {"photos", "/never", true}};
    options.ownerHome = "/home/backup";
    // "/home/xvideo" also ends in "video" and stands before the real match. A comparison of the
    // bare ending, without the slash, would pick it.
    options.userHomes = {"/home/a", "/home/xvideo", "/home/video"};
    options.tokens = bed.service->tokenRegistry();
    nas = std::make_unique<DeviceHttpDouble>(options);
    info.lanAddress = "127.0.0.2";
    if (router) info.model = "router";
  }
};

TEST_F(SharePathTest, CoversItsFourSources) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  startNas();
  struct Case {
    const char* share;
    const char* path;
    std::vector<std::string> documents;
  };
  // Documents are asked for in a fixed order, and the lookup stops at the first that gives a path;
  // after all three comes "/data/" plus the name. "Backup" goes that far because the comparison
  // with "/home/backup" is case-sensitive.
  const Case cases[] = {
      {"Public", "/mnt/HD/Public", {"Shares"}},
      {"backup", "/home/backup", {"Shares", "CloudOwner"}},
      {"video", "/home/video", {"Shares", "CloudOwner", "Users"}},
      {"photos", "/data/photos", {"Shares", "CloudOwner", "Users"}},  // first match has no Path
      {"Backup", "/data/Backup", {"Shares", "CloudOwner", "Users"}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_EQ(c.path, client.getSharePath(info, c.share));
    auto accepted = nas->acceptedDocuments();
    // The log of accepted documents grows over all cases, so only the part after seen belongs to
    // this one. After Public seen is 1, and backup is compared with entries 1 and 2.
    EXPECT_EQ(c.documents, std::vector<std::string>(accepted.begin() + seen, accepted.end()));
    seen = accepted.size();
  }
  EXPECT_EQ(0, nas->rejectedDigests());
  auto requests = nas->managementRequests();
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("*/*", requests[0].header("Accept"));
  EXPECT_EQ("application/x-www-form-urlencoded; charset=UTF-8", requests[0].header("Content-Type"));
  EXPECT_FALSE(requests[0].hasHeader("Cookie"));
  EXPECT_EQ(0u, requests[0].body.find("<?xml"));
  EXPECT_NE(std::string::npos, requests[0].body.find("src=\"dpv_1418131636000\""));
}

TEST_F(SharePathTest, RouterGatewayAndFailingSteps) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  // startNas(true) also sets the model to "router", and the requests must then go to the gateway
  // path.
  startNas(true);
  EXPECT_EQ("/mnt/HD/Public", client.getSharePath(info, "Public"));
  EXPECT_EQ(0, nas->rejectedDigests());
  EXPECT_EQ(0u, nas->managementRequests()[0].target.find("/cgi-bin/hvcommand.cgi?at="));
}

// A share list the guarded XML reader refuses is a failed step: the lookup
// goes on to the owner's and the users' homes and ends at the default path.
// Before, the path was read from it. Nine levels lead to the path.
TEST_F(SharePathTest, HostileXmlFailsTheStep) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  auto shares = [](const std::string& path) {
    return znlResult("<Share_Collection><Share><Property_List><Share_Name>Public</Share_Name><Path>" + path +
                     "</Path></Property_List></Share></Share_Collection>");
  };
  // With nine outer levels, 56 nested ones make 65 and are refused, while 55 make 64 and are read.
  // The last path contains a valid three-byte character, so it shows that non-ASCII text as such
  // is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {shares("/mnt/\xC0\xAF"), "/data/Public"},
      {shares("/mnt/p" + nestedElements(56)), "/data/Public"},
      {shares("/mnt/p\xE2\x82\xAC" + nestedElements(55)), "/mnt/p\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    nas.reset();
    DeviceHttpDouble::Options options;
    options.address = "127.0.0.2";
    options.serial = "SN0001";
    options.ownerHome = "/home/backup";
    options.tokens = bed.service->tokenRegistry();
    options.rawDocuments["Shares"] = c.first;
    nas = std::make_unique<DeviceHttpDouble>(options);
    info.lanAddress = "127.0.0.2";
    EXPECT_EQ(c.second, client.getSharePath(info, "Public"));
  }
}

TEST_F(SharePathTest, UnreachableDeviceGivesTheDefaultPath) {
  // Two ways to have no device: no known address, and an address at which this test starts no
  // double.
  info.lanAddress = "-1";
  EXPECT_EQ("/data/Public", client.getSharePath(info, "Public"));
  info.lanAddress = "127.0.0.9";
  EXPECT_EQ("/data/Public", client.getSharePath(info, "Public"));
}

TEST_F(SharePathTest, RefusesShareNamesThatLeaveTheirFolder) {
  info.lanAddress = "127.0.0.2";
  // The name becomes the last part of a path such as "/data/Public", so an empty name, a dot name
  // or either kind of slash must throw before anything is sent.
  for (const char* share : {"", ".", "..", "a/b", "../etc", "a\\b"})
    EXPECT_THROW(client.getSharePath(info, share), std::invalid_argument) << share;
  EXPECT_TRUE(bed.service->requests().empty());
}

}  // namespace
}  // namespace halvio::test
