// What the media-server client writes: the Browse body and the rewritten
// resource URL.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cloud/http_client.h"
#include "media/browse_request.h"

namespace {

TEST(BrowseRequestBody, ExactLinesForChildrenAndMetadata) {
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
      "<ObjectID>64$0</ObjectID>\r\n"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag>\r\n"
      "<Filter>*</Filter>\r\n"
      "<StartingIndex>5</StartingIndex>\r\n"
      "<RequestedCount>18446744073709551615</RequestedCount>\r\n"
      "<SortCriteria></SortCriteria>\r\n"
      "</u:Browse>\r\n"
      "</s:Body>\r\n"
      "</s:Envelope>",
      UPnP::browseRequestBody("64$0", true, 5, UINT64_MAX));
  const std::string metadata = UPnP::browseRequestBody("0", false, 0, 0);
  EXPECT_NE(std::string::npos, metadata.find("<BrowseFlag>BrowseMetadata</BrowseFlag>\r\n"));
  EXPECT_NE(std::string::npos, metadata.find("<StartingIndex>0</StartingIndex>\r\n<RequestedCount>0</RequestedCount>"));
}

TEST(BrowseRequestBody, IdIsEscaped) {
  const std::string body = UPnP::browseRequestBody("a&b<c>\"'</ObjectID><x>", true, 0, 0);
  EXPECT_NE(std::string::npos,
            body.find("<ObjectID>a&amp;b&lt;c&gt;&quot;&apos;&lt;/ObjectID&gt;&lt;x&gt;</ObjectID>\r\n"));
  EXPECT_EQ(std::string::npos, body.find("<x>"));
}

TEST(ReplaceHostAddress, OnlyTheHostChanges) {
  const struct {
    const char* url;
    const char* address;
    const char* expected;
  } cases[] = {
      {"http://192.168.1.20:8200/Resized/27.jpg?width=160,height=119", "5.6.7.8",
       "http://5.6.7.8:8200/Resized/27.jpg?width=160,height=119"},
      {"http://nas.local:8200/MediaItems/3.jpg", "10.0.0.9", "http://10.0.0.9:8200/MediaItems/3.jpg"},
      {"http://192.168.1.20/a.jpg", "127.0.0.2", "http://127.0.0.2/a.jpg"},
      {"HTTP://192.168.1.20:80", "127.0.0.2", "HTTP://127.0.0.2:80"},
      {"http://[fe80::1]:8200/x", "127.0.0.2", "http://127.0.0.2:8200/x"},
      {"http://192.168.1.20:8200/x/192.168.1.20", "1.2.3.4", "http://1.2.3.4:8200/x/192.168.1.20"},
      {"http://192.168.1.20:8200/x", "", "http://192.168.1.20:8200/x"},  // no stored address
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, UPnP::replaceHostAddress(c.url, c.address)) << c.url;
}

TEST(ReplaceHostAddress, AnythingButAnHttpUrlWithAHostIsRefused) {
  for (const char* url : {"", "192.168.1.20:8200/x", "https://192.168.1.20/x", "file:///etc/passwd",
                          "http://", "http://:8200/x", "http:///x", "http://user:pw@192.168.1.20/x",
                          "ftp://192.168.1.20/x", "http://[fe80::1/x"}) {
    EXPECT_THROW(UPnP::replaceHostAddress(url, "127.0.0.2"), std::runtime_error) << url;
  }
}

// A media server's resource URL, moved to the device and split by the HTTP
// client, reaches the device's address or nothing: both must agree on where
// the host ends.
TEST(ReplaceHostAddress, HostileUrlsReachOnlyTheDevice) {
  for (const char* url : {"http://192.168.1.20:8200?@203.0.113.9/steal.jpg",
                          "http://192.168.1.20?@203.0.113.9/x", "http://192.168.1.20#@203.0.113.9/x",
                          "http://192.168.1.20:8200#@203.0.113.9:80/x", "http://a@203.0.113.9/x",
                          "http://192.168.1.20:8200/x@203.0.113.9/y", "http://192.168.1.20:8200?a=1/b@203.0.113.9",
                          "http://[fe80::1]?@203.0.113.9/x"}) {
    std::string moved;
    try {
      moved = UPnP::replaceHostAddress(url, "127.0.0.2");
    } catch (const std::runtime_error&) {
      continue;
    }
    std::string host, path;
    unsigned port = 0;
    bool tls = false;
    try {
      http::splitUrl(moved, host, port, path, tls);
    } catch (const std::runtime_error&) {
      continue;
    }
    EXPECT_EQ("127.0.0.2", host) << url;
    EXPECT_FALSE(tls) << url;
  }
}

}  // namespace
