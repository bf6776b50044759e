/*
 * Drives HalvioClient against the cloud double over TLS and checks both ends: the records or
 * errors the client hands back, and the requests the double logged. The fixture logs in and clears
 * the log, so indexes into it start with the test's own requests; a test then sets how the double
 * answers a method. An error reply to getalldevices sends the client to the peer networks, while a
 * reply it cannot read fails the call. Tests towards the end need no server and check a device
 * record, the envelope text and the reply check directly.
 */
#include <gtest/gtest.h>

#include "cloud/halvio_client.h"
#include "cloud_test_support.h"

namespace halvio::test {
namespace {

// bed is declared before client because the client is built from its settings, and so bed also
// outlives it. A failed login is fatal in SetUp, which keeps the test body from running with a
// client that is not logged in.
struct DeviceListTest : ::testing::Test {
  CloudBed bed;
  HalvioClient client{bed.settings()};
  void SetUp() override { ASSERT_TRUE(client.login("alice", "secret")); bed.service->clearLog(); }
};

// Derives the texts from the two arguments: device("dev-a", "c1") has alias "dev-a alias" and
// serial "S-c1". The owner is the user the fixture logs in as, so isOwner comes out true unless a
// test changes it.
CloudDevice device(const std::string& username, const std::string& id) {
  CloudDevice d;
  d.username = username;
  d.id = id;
  d.alias = username + " alias";
  d.model = "NX200";
  d.serial = "S-" + id;
  d.owner = "alice";
  return d;
}

// The values expected for online are 1 for a device the cloud reports as online, 2 for one it
// reports otherwise, and 0 for one the cloud gave no details of.
void expectRecord(const DeviceInfo& r, const std::string& alias, const std::string& user, const std::string& model,
                  const std::string& id, const std::string& serial, const std::string& smbUser,
                  DeviceInfo::Firmware fw, bool owner, int online) {
  EXPECT_EQ(alias, r.alias);
  EXPECT_EQ(user, r.userName);
  EXPECT_EQ(model, r.model);
  EXPECT_EQ(id, r.cloudId);
  EXPECT_EQ(serial, r.serial);
  // The same for the list and for the fallback: neither fills in a LAN address.
  EXPECT_EQ("-1", r.lanAddress);
  EXPECT_EQ(smbUser, r.smbUser);
  EXPECT_EQ(fw.major, r.firmware.major);
  EXPECT_EQ(fw.minor, r.firmware.minor);
  EXPECT_EQ(fw.patch, r.firmware.patch);
  EXPECT_EQ(owner, r.isOwner);
  EXPECT_EQ(online, r.online);
}

TEST_F(DeviceListTest, ReadsEveryDeviceOfTheList) {
  CloudDevice a = device("dev-a", "c1");
  a.firmware = "V6.2.4-T200";
  a.withSmbUsername = true;
  a.smbUsername = "smbuser";
  CloudDevice b = device("dev-b", "c2");
  b.onlineText = "True";  // not lower case: offline
  b.owner = "bob";
  b.firmware = "abc";     // unreadable firmware: 0.0.0 for this device only
  // A device without a user name is left out of the result, so four devices give three records and
  // dev-c is found at index 2.
  CloudDevice nameless = device("", "c3");
  CloudDevice c = device("dev-c", "c4");
  c.firmware = "2.0";     // too short: 0.0.0, not 2.0.0
  c.alias = "";
  c.model = "";
  for (const CloudDevice& d : {a, b, nameless, c}) bed.service->addDevice(d);

  std::vector<DeviceInfo> list = client.getDevices(false);
  ASSERT_EQ(3u, list.size());
  // Only dev-a brings its own SMB user name; the others get "alice-p2p". Records of the fallback
  // have an empty one instead.
  expectRecord(list[0], "dev-a alias", "dev-a", "NX200", "c1", "S-c1", "smbuser", {6, 2, 4}, true, 1);
  expectRecord(list[1], "dev-b alias", "dev-b", "NX200", "c2", "S-c2", "alice-p2p", {0, 0, 0}, false, 2);
  expectRecord(list[2], "", "dev-c", "", "c4", "S-c4", "alice-p2p", {0, 0, 0}, true, 1);

  auto requests = bed.service->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/client/entry", requests[0].target);
  // Compared byte for byte: the quote after %2Froot and the blank behind it are sent as they are,
  // while the rest of the envelope is percent-encoded. An encoder that treats the whole text alike
  // fails here.
  EXPECT_EQ("request=%3Crequest%20moniker%3D%22%2Froot\" method%3D%22getalldevices%22%3E%3Cbody%20type%3D%22"
            "void%22%3E%3C%2Fbody%3E%3C%2Frequest%3E",
            requests[0].body);
}

TEST_F(DeviceListTest, SameRecordsWhateverTheReplyFraming) {
  bed.service->addDevice(device("dev-a", "c1"));
  bed.service->addDevice(device("dev-b", "c2"));
  for (auto framing : {CloudServiceDouble::Framing::Chunked, CloudServiceDouble::Framing::CloseDelimited}) {
    bed.service->setFraming(framing);
    std::vector<DeviceInfo> list = client.getDevices(false);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("c2", list[1].cloudId);
  }
}

// An empty list is a valid answer, not an error, so the single logged call shows that getNetworks
// was not asked.
TEST_F(DeviceListTest, EmptyAccountIsAnEmptyListWithoutFallback) {
  EXPECT_TRUE(client.getDevices(false).empty());
  ASSERT_EQ(1u, bed.service->calls().size());
}

TEST_F(DeviceListTest, BrokenRepliesFailInsteadOfShorteningTheList) {
  // Twenty devices leave complete entries in front of the place where the reply breaks off;
  // returning just those would look like a shorter account.
  for (int i = 0; i < 20; ++i) bed.service->addDevice(device("dev-" + std::to_string(i), "c" + std::to_string(i)));
  bed.service->dropMidList(true);
  EXPECT_THROW(client.getDevices(false), std::runtime_error);
  bed.service->dropMidList(false);
  bed.service->nonXmlFor("getalldevices");
  EXPECT_THROW(client.getDevices(false), std::runtime_error);
}

// Replies the guarded XML reader refuses fail the list like a reply that is
// not XML; before it, each was read as a list of one device (or, nested
// 100,000 deep, crashed the process). Nine levels lead to the alias.
TEST_F(DeviceListTest, HostileXmlFailsTheList) {
  auto list = [](const std::string& alias) {
    return znlResult("<Device_Collection><Device><username>dev-a</username><id>c1</id><alias>" + alias +
                     "</alias></Device></Device_Collection>");
  };
  // In the cut case "<alias>" is 7 characters, so find() + 8 keeps the tag and the "a"; the reply
  // then ends after three of the four bytes of one character. The two nesting cases stand just
  // past the limit and far beyond it.
  const std::pair<const char*, std::string> bodies[] = {
      {"overlong form", list("a\xC0\xAF")},
      {"surrogate", list("a\xED\xB0\x80")},
      {"stray continuation byte", list("a\xBF")},
      {"cut inside a sequence", list("a").substr(0, list("a").find("<alias>") + 8) + "\xF0\x9F\x98"},
      {"one level past the limit", list("a" + nestedElements(57))},
      {"100,000 levels", list("a" + nestedElements(100000))},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.first);
    bed.service->rawBodyFor("getalldevices", body.second);
    try {
      client.getDevices(false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // One text for all the cases: a reply the reader refuses is reported like one that holds no
      // result.
      EXPECT_EQ("the cloud service at " + bed.hostPort() +
                    " sent an invalid reply to the device list request (no result)",
                e.what());
    }
  }
  // The counterpart to the refusals: the four-byte character is whole and there is one level less,
  // 56 instead of 57, which pins the limit from both sides. The alias is the text in front of the
  // nested elements.
  bed.service->rawBodyFor("getalldevices", list("a\xF0\x9F\x98\x80" + nestedElements(56)));
  std::vector<DeviceInfo> devices = client.getDevices(false);
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ("a\xF0\x9F\x98\x80", devices[0].alias);
}

TEST_F(DeviceListTest, ReplyWithoutResultFails) {
  bed.service->withoutResultFor("getalldevices");
  EXPECT_THROW(client.getDevices(false), std::runtime_error);
}

// A reply of another status than 200 without a result is named by its
// status, a redirect with where it points (none is followed), never as an
// invalid reply; it fails the list and selects no fallback.
TEST_F(DeviceListTest, AReplyOfAnotherStatusIsNamedByIt) {
  const std::string service = "the cloud service at " + bed.hostPort();
  // The redirect leads back to the double itself, so a client that followed it would leave a
  // second call in the log.
  const std::string self = bed.service->baseUrl() + "/client/entry";
  struct Case {
    int status;
    std::string location;
    std::string error;
  } cases[] = {
      {302, self,
       service + " answered the device list request with a redirect (HTTP status 302, to " + self +
           "), not a result; redirects are not followed"},
      {307, "", service + " answered the device list request with a redirect (HTTP status 307, no Location), not a "
                          "result; redirects are not followed"},
      {503, "", service + " answered the device list request with HTTP status 503 and no result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    bed.service->statusFor("getalldevices", c.status, c.location);
    bed.service->clearLog();
    try {
      client.getDevices(false);
      ADD_FAILURE() << "no error";
    } catch (const znl_error& e) {
      ADD_FAILURE() << "taken for an error reply: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what());
    }
    EXPECT_EQ(1u, bed.service->calls().size()) << "the redirect was followed, or the fallback asked";
  }
}

TEST_F(DeviceListTest, FallsBackToThePeerNetworks) {
  CloudDevice bob = device("bob", "c9");
  bob.owner = "bob";
  bob.model = "NX400";
  bob.serial = "SER9";
  bob.firmware = "7.1.3";
  bed.service->addDevice(bob);
  bed.service->failMethod("getalldevices", "Not supported");
  // Four networks give two records: bob appears in two of them but is listed once, and alice, the
  // account's own name, is skipped. The order is that of first appearance.
  for (const CloudNetwork& n : std::vector<CloudNetwork>{{"Friends", "bob"}, {"home", "alice"}, {"bobnet", "bob"},
                                                         {"carolnet", "carol"}})
    bed.service->addNetwork(n);

  std::vector<DeviceInfo> list = client.getDevices(false);
  ASSERT_EQ(2u, list.size());
  expectRecord(list[0], "", "bob", "NX400", "c9", "SER9", "", {7, 1, 3}, false, 1);
  // The double knows no device named carol, so only the user name is filled in and the lookup by
  // name is the last request made for her.
  expectRecord(list[1], "", "carol", "", "", "", "", {0, 0, 0}, false, 0);

  std::vector<CloudCall> calls = bed.service->calls();
  // getalldevices, getNetworks, two requests for bob and one for carol. The second one for bob is
  // addressed by his cloud id c9, so it can only follow the lookup that returned it.
  ASSERT_EQ(5u, calls.size());
  EXPECT_EQ("getNetworks", calls[1].method);
  EXPECT_EQ("/remote/proxy", calls[1].path);
  EXPECT_EQ("", calls[1].moniker);
  EXPECT_EQ("getNetworksRequest", calls[1].bodyType);
  EXPECT_EQ("<username>alice</username>", calls[1].bodyXml);
  EXPECT_EQ("getDeviceByNameUnrestricted", calls[2].method);
  EXPECT_EQ("<value>bob</value>", calls[2].bodyXml);
  EXPECT_EQ("getznl", calls[3].method);
  EXPECT_EQ("/root/devices/c9/dbbroker", calls[3].moniker);
  EXPECT_EQ("SystemInfo", calls[3].znlResource);
  EXPECT_EQ("<value>carol</value>", calls[4].bodyXml);
}

TEST_F(DeviceListTest, FallbackFailsWhenTheNetworksCannotBeRead) {
  bed.service->failMethod("getalldevices", "Not supported");
  bed.service->nonXmlFor("getNetworks");
  EXPECT_THROW(client.getDevices(false), std::runtime_error);
  // An error reply in the fallback itself comes out as znl_error, since there is nothing further
  // to fall back to.
  bed.service->failMethod("getNetworks", "Denied");
  EXPECT_THROW(client.getDevices(false), znl_error);
}

TEST_F(DeviceListTest, EscapesValuesInsertedIntoTheEnvelope) {
  // The fixture's double knows the user as alice, so this test runs its own with the bed's
  // certificate, and the client keeps the bed's CA and changes only the address.
  CloudServiceDouble::Options options;
  options.certFile = bed.cert.certFile;
  options.keyFile = bed.cert.keyFile;
  options.user = "a<b&c";
  CloudServiceDouble service(options);
  // Forces the fallback, the path that puts the user name, a peer's name and a device id into
  // envelopes.
  service.failMethod("getalldevices", "x");
  CloudDevice odd = device("x\"y<z>", "c&1");
  service.addDevice(odd);
  service.addNetwork({"n", "x\"y<z>"});
  CloudSettings settings = bed.settings();
  settings.baseUrl = service.baseUrl();
  HalvioClient other(settings);
  ASSERT_TRUE(other.login("a<b&c", "secret"));
  std::vector<DeviceInfo> list = other.getDevices(false);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("c&1", list[0].cloudId);
  auto calls = service.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ("<username>a&lt;b&amp;c</username>", calls[1].bodyXml);
  EXPECT_EQ("<value>x&quot;y&lt;z&gt;</value>", calls[2].bodyXml);
  // The logged moniker is the decoded attribute, unlike bodyXml, which is the text as sent; that
  // is why the & of the id stands here unescaped.
  EXPECT_EQ("/root/devices/c&1/dbbroker", calls[3].moniker);
}

TEST_F(DeviceListTest, RequestsTheAccountName) {
  bed.service->setGetuserName("alice-net");
  client.requestUserName();
  EXPECT_EQ("alice-net", client.accountName());
  auto calls = bed.service->calls();
  EXPECT_EQ("/client/entry/getuser", calls[0].path);
  EXPECT_EQ("getuser", calls[0].method);
  bed.service->failMethod("getuser", "No user");
  try {
    client.requestUserName();
    ADD_FAILURE();
  } catch (const znl_error& e) {
    EXPECT_STREQ("No user", e.what());
  }
  // The failed request must leave the name of the earlier one in place.
  EXPECT_EQ("alice-net", client.accountName());
}

TEST_F(DeviceListTest, RemovesOwnAndFriendsDevices) {
  // isOwner picks the request: an own device is unregistered through a moniker that holds its id,
  // a friend's is named in the body with no moniker.
  DeviceInfo own;
  own.cloudId = "c1";
  own.isOwner = true;
  DeviceInfo friends;
  friends.cloudId = "c2";
  client.removeDevice(own);
  // A refusal of the friend's removal is swallowed by the client, but the request must still be
  // sent, as the second call shows.
  bed.service->failMethod("deleteFriendDevice", "refused");
  EXPECT_NO_THROW(client.removeDevice(friends));
  auto calls = bed.service->calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("/root/devices/c1", calls[0].moniker);
  EXPECT_EQ("unregister", calls[0].method);
  EXPECT_EQ("", calls[1].moniker);
  EXPECT_EQ("deleteFriendDevice", calls[1].method);
  EXPECT_EQ("deleteFriendDeviceRequest", calls[1].bodyType);
  EXPECT_EQ("<id>c2</id>", calls[1].bodyXml);
}

TEST(DeviceInfoRecord, LocalAddressFirmwareAndRouterTests) {
  DeviceInfo info;
  // A false result must leave the output untouched, hence the preset text.
  std::string out = "kept";
  EXPECT_FALSE(info.getLocalAddress(out));
  EXPECT_EQ("kept", out);
  // An empty address still counts as one that is set; only a new or reset record has none.
  info.lanAddress = "";
  EXPECT_TRUE(info.getLocalAddress(out));
  EXPECT_EQ("", out);
  info.resetLocalAddress();
  EXPECT_FALSE(info.getLocalAddress(out));

  // The first three numbers count, whatever stands before and between them, and what follows is
  // ignored, as the T200 in "V6.2.4-T200".
  const std::pair<const char*, DeviceInfo::Firmware> good[] = {
      {"6.2.4", {6, 2, 4}}, {"V6.2.4-T200", {6, 2, 4}}, {"fw 1..2--3", {1, 2, 3}}};
  for (const auto& c : good) {
    DeviceInfo d;
    d.setFirmwareVersion(c.first);
    EXPECT_EQ(c.second.major, d.firmware.major) << c.first;
    EXPECT_EQ(c.second.minor, d.firmware.minor) << c.first;
    EXPECT_EQ(c.second.patch, d.firmware.patch) << c.first;
  }
  DeviceInfo d;
  d.firmware = {9, 9, 9};
  EXPECT_THROW(d.setFirmwareVersion("none"), std::invalid_argument);
  EXPECT_EQ(9, d.firmware.major);
  // "none" changes nothing, but "2.0" has already stored 2 and 0 when the missing third number
  // makes it throw. A caller that catches this has to reset the firmware itself to get 0.0.0.
  EXPECT_THROW(d.setFirmwareVersion("2.0"), std::invalid_argument);
  EXPECT_EQ(2, d.firmware.major);
  EXPECT_EQ(0, d.firmware.minor);

  DeviceInfo router;
  router.model = "ROUTER";
  EXPECT_TRUE(isRouterModel(router));
  router.model = "NX200";
  EXPECT_FALSE(isRouterModel(router));
  // Either sign is enough: the model ROUTER, or firmware of major version 1 under another model
  // name. "routers" with major 6 has neither.
  router.firmware.major = 1;
  EXPECT_TRUE(isRouterModel(router));
  router.model = "routers";
  router.firmware.major = 6;
  EXPECT_FALSE(isRouterModel(router));
}

}  // namespace
}  // namespace halvio::test

#include "cloud/detail/znl.h"

namespace halvio::test {
namespace {

// The blank after "<request" and the one after the moniker stay when the next attribute is left
// out, giving "<request >" and "<request moniker=\"/root\" >". The texts are compared exactly, so
// these blanks are part of the format.
TEST(RequestEnvelope, LeavesOutEmptyMonikerAndMethod) {
  using halvio::cloud_detail::requestEnvelope;
  using halvio::cloud_detail::requestForm;
  EXPECT_EQ("<request moniker=\"/root\" method=\"getuser\"><body type=\"void\"></body></request>",
            requestEnvelope("/root", "getuser", "void", ""));
  EXPECT_EQ("<request moniker=\"/root\" ><body type=\"t\">B</body></request>", requestEnvelope("/root", "", "t", "B"));
  EXPECT_EQ("<request method=\"m\"><body type=\"t\"></body></request>", requestEnvelope("", "m", "t", ""));
  EXPECT_EQ("<request ><body type=\"t\"></body></request>", requestEnvelope("", "", "t", ""));
  EXPECT_EQ("<request moniker=\"/a&amp;&quot;b\" ><body type=\"t\"></body></request>",
            requestEnvelope("/a&\"b", "", "t", ""));
  EXPECT_EQ("request=%3Crequest%20moniker%3D%22%2Fr\" %3E%3Cbody%20type%3D%22t%22%3E%3Cx%2F%3E%3C%2Fbody%3E%3C%2Frequest%3E",
            requestForm("/r", "", "t", "<x/>"));
}

TEST(ZnlReply, FindsTheResultOrTheError) {
  // None of these is an error to checkZnlReply: it returns null, even for text that does not
  // parse, and the caller decides what that means. An empty xs:result counts as no result.
  const std::pair<const char*, const char*> noResult[] = {
      {"not xml", ""},
      {"<other/>", ""},
      {"<xs:znl><xs:transaction/></xs:znl>", ""},
      {"<xs:znl><xs:transaction><xs:response><xs:result/></xs:response></xs:transaction></xs:znl>", ""},
  };
  for (const auto& c : noResult) {
    TiXmlDocument doc;
    doc.Parse(c.first);
    EXPECT_EQ(nullptr, checkZnlReply(doc)) << c.first;
  }
  TiXmlDocument ok;
  ok.Parse(znlResult("<A>1</A>").c_str());
  ASSERT_NE(nullptr, checkZnlReply(ok));
  // What is returned is the element inside xs:result, not xs:result itself.
  EXPECT_STREQ("xs:get-s", checkZnlReply(ok)->Value());
  TiXmlDocument error;
  // The error wins although a complete result stands beside it, and an xs:error without text gives
  // an empty message.
  error.Parse("<xs:znl><xs:transaction><xs:response><xs:error/><xs:result><xs:get-s/></xs:result></xs:response>"
              "</xs:transaction></xs:znl>");
  try {
    checkZnlReply(error);
    ADD_FAILURE();
  } catch (const znl_error& e) {
    EXPECT_STREQ("", e.what());
  }
}

}  // namespace
}  // namespace halvio::test
