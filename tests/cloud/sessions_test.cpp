
/*
 * Checks the addresses and shared links that a signed-in client builds, by running it against a
 * service double and reading back what the double recorded. A direct address is cut into digest
 * and time stamp, which are then recomputed or offered to the double's token store. Upload
 * addresses and web links are compared with the recorded calls, down to the XML body. The fixture
 * signs in and empties the log before each test body, so the counts and indexes below cover only
 * the requests a test makes itself.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/direct_address.h"
#include "cloud/halvio_client.h"
#include "cloud_test_support.h"

namespace halvio::test {
namespace {

// A length of 0 accepts any length, but empty text always fails, and so do upper-case digits.
bool isLowerHex(const std::string& text, std::size_t length = 0) {
  return !text.empty() && (length == 0 || text.size() == length) &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Splits "<prefix><digest><middle><stamp><suffix>"; false when the address
// does not have that form.
bool splitDirect(const std::string& url, const std::string& prefix, const std::string& middle,
                 const std::string& suffix, std::string& digest, std::string& stamp) {
  // The size check keeps prefix and suffix from overlapping; without it the length computed for
  // substr below could wrap around.
  if (url.compare(0, prefix.size(), prefix) != 0 || url.size() < prefix.size() + suffix.size()) return false;
  if (url.compare(url.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string rest = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  // The first match is the right cut, because a valid digest holds only hex digits and so cannot
  // contain "/" or "&ts=".
  std::size_t at = rest.find(middle);
  if (at == std::string::npos) return false;
  digest = rest.substr(0, at);
  stamp = rest.substr(at + middle.size());
  // Both outputs are already written here even when the result is false, so callers use them only
  // after a true return. 32 is the length of an MD5 digest in hex.
  return isLowerHex(digest, 32) && isLowerHex(stamp);
}

struct SessionsTest : ::testing::Test {
  CloudBed bed;
  // Built from bed's settings, so bed must stay declared above it; the client is then also
  // destroyed before the service it talks to.
  HalvioClient client{bed.settings()};
  DeviceInfo info;
  void SetUp() override {
    ASSERT_TRUE(client.login("alice", "secret"));
    bed.service->clearLog();
    info.cloudId = "c1";
    info.model = "NX200";
    info.firmware = {6, 2, 4};
  }
};

TEST(DirectAddress, TimeStampAndDigest) {
  // The stamp is the time in milliseconds, in hex without padding: 1388534400 s becomes
  // 1388534400000 ms, which is 1434b198400, and 1 s becomes 1000 ms, which is 3e8.
  EXPECT_EQ("1434b198400", directTimeStamp(1388534400));
  EXPECT_EQ("0", directTimeStamp(0));
  EXPECT_EQ("3e8", directTimeStamp(1));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", directDigest("", ""));
  // Token and stamp are hashed as one string with no separator, so the stamp must be in its final
  // hex form before the digest is taken.
  EXPECT_EQ(md5Hex("tok1434b198400"), directDigest("tok", "1434b198400"));
  EXPECT_NE(directDigest("tok", "1434b198400"), directDigest("tok2", "1434b198400"));
}

TEST_F(SessionsTest, DirectAddressOfAStorageDeviceCarriesDigestAndTimeStamp) {
  info.lanAddress = "127.0.0.2";
  std::string token;
  std::string url = client.implementation().directUrl(info, "dbbrokerln", &token);
  std::string digest, stamp;
  ASSERT_TRUE(splitDirect(url, "http://127.0.0.2/dbbrokerln/", "/", "", digest, stamp)) << url;
  EXPECT_EQ(md5Hex(token + stamp), digest);
  EXPECT_TRUE(bed.service->tokens().accepts(digest, stamp));
  long long millis = std::stoll(stamp, nullptr, 16);
  // The stamp has whole-second precision although its unit is the millisecond.
  EXPECT_EQ(0, millis % 1000);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), millis / 1000.0, 5.0);
  auto calls = bed.service->calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("/client/entry/initlocalsession", calls[0].path);
  EXPECT_EQ("/root", calls[0].moniker);
  EXPECT_EQ("initlocalsession", calls[0].method);
  EXPECT_EQ("initLocalSession", calls[0].bodyType);
  EXPECT_EQ("<Device_ID>c1</Device_ID><Expires>True</Expires>", calls[0].bodyXml);

  std::string second = client.implementation().directUrl(info, "dbbrokerln", nullptr);
  EXPECT_NE(url.substr(0, url.rfind('/')), second.substr(0, second.rfind('/')));  // a new token each time
}

TEST_F(SessionsTest, DirectAddressOfARouterUsesTheGateway) {
  info.lanAddress = "127.0.0.3";
  info.model = "Router";
  std::string url = client.implementation().directUrl(info, "dbbrokerln", nullptr);
  std::string digest, stamp;
  // The model "Router" selects this form: port 8081, with digest, stamp and path as query
  // parameters instead of path segments.
  ASSERT_TRUE(splitDirect(url, "http://127.0.0.3:8081/cgi-bin/hvcommand.cgi?at=", "&ts=", "&path=/dbbrokerln/", digest,
                          stamp))
      << url;
  EXPECT_TRUE(bed.service->tokens().accepts(digest, stamp));
}

TEST_F(SessionsTest, DirectAddressNeedsAKnownAddressAndAToken) {
  for (const char* address : {"-1", ""}) {
    info.lanAddress = address;
    EXPECT_THROW(client.implementation().directUrl(info, "dbbrokerln", nullptr), std::runtime_error);
  }
  // An unusable address is rejected before a session is requested, so nothing was sent.
  EXPECT_TRUE(bed.service->requests().empty());
  info.lanAddress = "127.0.0.2";
  bed.service->withoutResultFor("initlocalsession");
  EXPECT_THROW(client.implementation().directUrl(info, "dbbrokerln", nullptr), std::runtime_error);
}

TEST_F(SessionsTest, UploadAddressOnTheLocalNetworkOrThroughASession) {
  info.lanAddress = "127.0.0.2";
  std::string token;
  std::string local = client.uploadUrl(info, &token);
  EXPECT_EQ(0u, local.find("http://127.0.0.2/lfsuploadln.cgi/")) << local;
  EXPECT_EQ(0u, token.find("lt"));  // the local-session token

  // The same two values that make directUrl throw make uploadUrl fall back to a session through
  // the service.
  for (const char* address : {"-1", ""}) {
    info.lanAddress = address;
    bed.service->clearLog();
    std::string remote = client.uploadUrl(info, &token);
    EXPECT_EQ("https://upload.example.test/directio/c1/upload.do", remote);
    EXPECT_EQ(0u, token.find("io-"));
    auto calls = bed.service->calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("/client/entry/initiosession", calls[0].path);
    EXPECT_EQ("initiosession", calls[0].method);
    EXPECT_EQ("initIOSession", calls[0].bodyType);
    EXPECT_EQ("<Device_ID>c1</Device_ID>", calls[0].bodyXml);
  }
  // lanAddress is still empty from the last pass of the loop, so this upload also needs the
  // session that now yields no result.
  bed.service->withoutResultFor("initiosession");
  EXPECT_THROW(client.uploadUrl(info), std::runtime_error);
}

// The body is a fragment, so it is wrapped in a root element for parsing. GetText returns
// unescaped text, and an absent element and an empty one both give "". The body must contain the
// groups walked through here, since those steps are not checked for null.
std::string linkGroup(const CloudCall& call, const char* element) {
  TiXmlDocument doc;
  doc.Parse(("<b>" + call.bodyXml + "</b>").c_str());
  const TiXmlElement* data = doc.RootElement()->FirstChildElement("SharedLinkGroup")->FirstChildElement("CommonData");
  if (std::string(element) == "Path")
    data = doc.RootElement()->FirstChildElement("SharedLinkGroup")->FirstChildElement("FsResourceList")
               ->FirstChildElement("FsResource");
  const TiXmlElement* e = data->FirstChildElement(element);
  return e && e->GetText() ? e->GetText() : "";
}

TEST_F(SessionsTest, CreatesWebLinks) {
  bed.service->setLinkUri("https://share.example.test/l/xyz");
  EXPECT_EQ("https://share.example.test/l/xyz",
            client.createWebLink(info, 3, 1700000000000LL, "pw", true, "/data/Public/a.jpg"));
  auto calls = bed.service->calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("/client/entry/createsharedlinksadvanced", calls[0].path);
  EXPECT_EQ("", calls[0].moniker);
  EXPECT_EQ("", calls[0].method);
  EXPECT_EQ("createSharedLinks", calls[0].bodyType);
  // Comparing the whole string also pins the element order, the empty MailList and the expiry
  // passed on unchanged.
  EXPECT_EQ("<SharedLinkGroup><CommonData><DeviceId>c1</DeviceId><VisitCount>3</VisitCount><ExpireDate>"
            "1700000000000</ExpireDate><MailList/><NotifyWhenAccessed>True</NotifyWhenAccessed><Password>pw"
            "</Password></CommonData><FsResourceList><FsResource><Path>/data/Public/a.jpg</Path><Type>file</Type>"
            "</FsResource></FsResourceList></SharedLinkGroup>",
            calls[0].bodyXml);
}

TEST_F(SessionsTest, WebLinkLimitsNotifyAndEscaping) {
  struct Case {
    int visits;
    long long expiry;
    bool notify;
    const char* visitsText;
    const char* expiryText;
    const char* notifyText;
  };
  // Zero and negative limits both produce empty elements, not the number: -2 visits and expiry -5
  // read back as "".
  for (const Case& c : {Case{0, 0, false, "", "", "False"}, Case{-2, -5, true, "", "", "True"}}) {
    bed.service->clearLog();
    client.createWebLink(info, c.visits, c.expiry, "a<b&c", c.notify, "/dir/a&b<c.txt");
    CloudCall call = bed.service->calls().at(0);
    EXPECT_EQ(c.visitsText, linkGroup(call, "VisitCount"));
    EXPECT_EQ(c.expiryText, linkGroup(call, "ExpireDate"));
    EXPECT_EQ(c.notifyText, linkGroup(call, "NotifyWhenAccessed"));
    // The raw text comes back only if the client escaped "<" and "&" when it wrote the XML.
    EXPECT_EQ("a<b&c", linkGroup(call, "Password"));
    EXPECT_EQ("/dir/a&b<c.txt", linkGroup(call, "Path"));
  }
}

TEST_F(SessionsTest, WebLinkErrorsReachTheCaller) {
  // This call carries an empty method name, so the double is given the body type instead.
  bed.service->withoutResultFor("createSharedLinks");
  EXPECT_THROW(client.createWebLink(info, 0, 0, "", false, "/a"), std::runtime_error);
  bed.service->failMethod("createSharedLinks", "Quota exceeded");
  try {
    client.createWebLink(info, 0, 0, "", false, "/a");
    // Without this, a call that throws nothing would pass unnoticed.
    ADD_FAILURE();
  } catch (const znl_error& e) {
    EXPECT_STREQ("Quota exceeded", e.what());
  }
}

}  // namespace
}  // namespace halvio::test
