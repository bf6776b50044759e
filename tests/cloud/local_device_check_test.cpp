#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "cloud/local_device_check.h"
#include "cloud_test_support.h"
#include "doubles/device_http/device_http_double.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Clock = std::chrono::steady_clock;
using Mode = DeviceHttpDouble::Port10000;

// The device's own serial and the one in its description are set separately, so a test can make
// them disagree. The caller must hold the returned pointer for as long as the device should
// answer.
std::unique_ptr<DeviceHttpDouble> makeDevice(const std::string& address, Mode mode, const std::string& serial,
                                             const std::string& described = "") {
  DeviceHttpDouble::Options options;
  options.address = address;
  options.port10000 = mode;
  options.serial = serial;
  options.describedSerial = described;
  options.management = false;
  return std::make_unique<DeviceHttpDouble>(options);
}

TEST(LocalDeviceCheck, AcceptsOnlyTheDeviceWithThatSerial) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  auto right = makeDevice("127.0.0.2", Mode::Describes, "SN0001");
  auto checkOnly = makeDevice("127.0.0.3", Mode::CheckSerialOnly, "S N/1&x");
  auto wrong = makeDevice("127.0.0.4", Mode::Describes, "SN0001", "SN0002");
  struct Case {
    const char* name;
    const char* serial;
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      {"right serial", "SN0001", "127.0.0.2", true},
      {"letter case counts", "sn0001", "127.0.0.2", false},
      {"404 then check_serial accepts", "S N/1&x", "127.0.0.3", true},
      {"404 then check_serial refuses", "SN0001", "127.0.0.3", false},
      {"wrong serial", "SN0001", "127.0.0.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, checkLocalDevice(c.serial, c.address)) << c.name;

  auto requests = checkOnly->descriptionRequests();
  // ASSERT rather than EXPECT, because the lines below index into the vector.
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("/nasService.xml", requests[0].target);
  EXPECT_EQ("GET", requests[0].method);
  // 21 is the length of the expected header text: 6 for "HOST: ", 9 for the address, 6 for
  // ":10000".
  EXPECT_EQ("HOST: 127.0.0.3:10000", requests[0].raw.substr(requests[0].raw.find("HOST"), 21));
  // The space, slash and ampersand in the serial must arrive percent-encoded, or the ampersand
  // would end the sn parameter early.
  EXPECT_EQ("/check_serial?sn=S%20N%2F1%26x", requests[1].target);
  EXPECT_EQ("/check_serial?sn=SN0001", requests[3].target);
  // A description naming another serial settles the matter: there is no second request to
  // check_serial.
  EXPECT_EQ(1u, wrong->descriptionRequests().size());
  EXPECT_EQ(2u, right->descriptionRequests().size());
}

TEST(LocalDeviceCheck, DescriptionWithoutSerialIsNotTheDevice) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  ScriptedHttpServer::Options options;
  options.address = "127.0.0.7";
  options.port = 10000;
  std::string body = "<root><device><modelName>x</modelName></device></root>";
  // The handler captures body by reference, so each assignment below changes the next answer. body
  // is declared before the server and therefore outlives it.
  ScriptedHttpServer server(options, [&](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.bytes = httpReply(200, "OK", body);
    return reply;
  });
  EXPECT_FALSE(checkLocalDevice("", "127.0.0.7"));
  body = "not xml";
  EXPECT_FALSE(checkLocalDevice("", "127.0.0.7"));
  // The same server is accepted once the serial is present, which ties the two refusals above to
  // the body.
  body = "<root><device><serialNumber>X</serialNumber></device></root>";
  EXPECT_TRUE(checkLocalDevice("X", "127.0.0.7"));
}

// A description the guarded XML reader refuses does not describe the device;
// before, the serial was read from each of these.
TEST(LocalDeviceCheck, HostileDescriptionIsNotTheDevice) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const std::string serial = "<serialNumber>SN0001</serialNumber>";
  // The serial comes before the offending part in each row, so a reader that stopped at the first
  // match would accept them all. The last two rows pin the nesting boundary: 62 passes and 63 does
  // not, with root and device already around them.
  const std::pair<std::string, bool> cases[] = {
      {"<root><device>" + serial + "<x>\xF8\x88\x80\x80\x80</x></device></root>", false},
      {"<root><device>" + serial + "<x>\xED\xA0\x80</x></device></root>", false},
      {"<root><device>" + serial + nestedElements(63) + "</device></root>", false},
      {"<root><device>" + serial + nestedElements(62) + "</device></root>", true},
  };
  for (const auto& c : cases) {
    DeviceHttpDouble::Options options;
    options.address = "127.0.0.7";
    options.serial = "SN0001";
    options.management = false;
    options.rawDescription = c.first;
    DeviceHttpDouble device(options);
    EXPECT_EQ(c.second, checkLocalDevice("SN0001", "127.0.0.7")) << c.first.substr(0, 80);
  }
}

TEST(LocalDeviceCheck, RefusedPortFailsFast) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  auto start = Clock::now();
  EXPECT_FALSE(checkLocalDevice("SN0001", "127.0.0.5"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(LocalDeviceCheck, SilentAddressFailsAfterTheProbeDeadline) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  auto silent = makeDevice("127.0.0.6", Mode::Silent, "SN0001");
  auto start = Clock::now();
  EXPECT_FALSE(checkLocalDevice("SN0001", "127.0.0.6"));
  auto elapsed = Clock::now() - start;
  // The lower bound proves the check really waited, with some slack for a 2 s limit; the upper one
  // rules out waiting much longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1800));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST(LocalDeviceCheck, AddressesMustBeNumeric) {
  EXPECT_THROW(probeDevice("localhost"), std::invalid_argument);
  EXPECT_THROW(probeDevice("fe80::1%no-such-interface"), std::invalid_argument);
  // The name that makes probeDevice throw gives a plain false here.
  EXPECT_FALSE(checkLocalDevice("SN0001", "localhost"));
  EXPECT_FALSE(checkLocalDevice("SN0001", "127.0.0.1:10000"));
  EXPECT_NO_THROW(probeDevice("fe80::1%lo"));
  EXPECT_NO_THROW(probeDevice("::1"));
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// The check is bounded on its own: a host at the address that takes the
// connection and then says nothing, or trickles its answer, costs
// kLocalCheckLimit (2 s) whatever the caller's limit (15 s here, as the
// cloud's), and a description larger than a few KiB (one is about a hundred
// bytes) is no device's: refused as it comes, never read whole. Before, the
// check took the caller's whole limit (the connect's), and a host answering
// with an endless body made the client hold up to 512 MiB.
TEST(LocalDeviceCheck, ACheckHasItsOwnShortLimitAndReadsAFewKilobytesAtMost) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const std::string description = "<root><device><serialNumber>SN0001</serialNumber></device></root>";
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* why;  // a part of the cause
  };
  ScriptedReply silent;
  silent.silent = true;
  ScriptedReply trickling;
  trickling.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(description.size()) + "\r\n\r\n";
  trickling.trickled = description;
  // A gap of 500 ms is shorter than the 2 s limit, so a limit on silence alone would never end
  // this; the whole exchange has to be bounded.
  trickling.trickleEvery = std::chrono::milliseconds(500);
  ScriptedReply large;
  large.bytes = httpReply(200, "OK", description + std::string(64 * 1024, ' '));
  ScriptedReply announced;
  // Only the 65 bytes of the description follow the header, so "too large" has to come from the
  // announced length, not from bytes received.
  announced.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + description;
  announced.holdOpen = true;
  const Case cases[] = {
      {"takes the connection and says nothing", silent, "no whole answer within 2 s"},
      {"trickles its description", trickling, "no whole answer within 2 s"},
      {"a description of 64 KiB", large, "too large"},
      {"a body of 1 GiB announced", announced, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer::Options at;
    at.address = "127.0.0.7";
    at.port = 10000;
    ScriptedHttpServer server(at, [&](const HttpRequestRecord&) { return c.reply; });
    halvio::HttpOptions options;
    options.timeout = std::chrono::seconds(15);
    options.exchangeLimit = std::chrono::seconds(15);
    std::string why;
    const auto start = Clock::now();
    EXPECT_FALSE(checkLocalDevice("SN0001", "127.0.0.7", options, &why));
    // 10 s lies between the check's 2 s and the caller's 15 s, so it tells which limit applied
    // even on a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the caller's limit, not the check's own";
    // A false result alone could have other reasons; the cause separates running out of time from
    // refusing the size.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // A description of its usual size is read as ever.
  ScriptedHttpServer::Options at;
  at.address = "127.0.0.7";
  at.port = 10000;
  ScriptedHttpServer plain(at, [&](const HttpRequestRecord&) {
    ScriptedReply reply;
    // 65 bytes of description plus 1024 spaces make 1089, which must still be accepted.
    reply.bytes = httpReply(200, "OK", description + std::string(1024, ' '));
    return reply;
  });
  EXPECT_TRUE(checkLocalDevice("SN0001", "127.0.0.7"));
}

}  // namespace
}  // namespace halvio::test
