#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A part that parse left untouched keeps this marker.
const char* const kUnset = "<unset>";

struct Parts {
  std::string scheme = kUnset, user = kUnset, password = kUnset, host = kUnset, port = kUnset, path = kUnset;
};

bool parseInto(const std::string& url, Parts& p) {
  return Url::parse(url, p.scheme, p.user, p.password, p.host, p.port, p.path);
}

TEST(UrlParse, SplitsEachPartOrLeavesItUntouched) {
  struct Case {
    const char* url;
    bool hasPath;
    Parts want;
  } cases[] = {
      {"smb://user1@dev1/Share/a%20b", true, {"smb", "user1", kUnset, "dev1", kUnset, "Share/a b"}},
      {"http://dev1:8200/ctl/ContentDir", true, {"http", kUnset, kUnset, "dev1", "8200", "ctl/ContentDir"}},
      {"smb://dev1", false, {"smb", kUnset, kUnset, "dev1", kUnset, kUnset}},
      {"smb://dev1/", true, {"smb", kUnset, kUnset, "dev1", kUnset, ""}},
      {"dev1/x", true, {kUnset, kUnset, kUnset, "dev1", kUnset, "x"}},
      {"smb://u:p:q@dev1/S", true, {"smb", "u", "p:q", "dev1", kUnset, "S"}},
      {"smb://a%3Ab:pw@dev1/S", true, {"smb", "a:b", "pw", "dev1", kUnset, "S"}},
      {"smb://u:p%40ss@dev1/S", true, {"smb", "u", "p@ss", "dev1", kUnset, "S"}},
      {"smb://user1@dev1:445/S", true, {"smb", "user1", kUnset, "dev1", "445", "S"}},
      {"http://h/a:b", true, {"http", kUnset, kUnset, "h", kUnset, "a:b"}},
      {"http://[::1]:80/x", true, {"http", kUnset, kUnset, "[", ":1]:80", "x"}},
      // The '@' is looked for in the authority only; in the path it is data.
      {"http://h/a@b", true, {"http", kUnset, kUnset, "h", kUnset, "a@b"}},
      {"http://u@h/a@b", true, {"http", "u", kUnset, "h", kUnset, "a@b"}},
      {"://h/p", true, {"", kUnset, kUnset, "h", kUnset, "p"}},
      {"ab", false, {kUnset, kUnset, kUnset, "ab", kUnset, kUnset}},
      {"", false, {kUnset, kUnset, kUnset, "", kUnset, kUnset}},
      {"smb://", false, {"smb", kUnset, kUnset, "", kUnset, kUnset}},
      {"smb://@h/", true, {"smb", "", kUnset, "h", kUnset, ""}},
      {"http://h/p?q=%41&r#f", true, {"http", kUnset, kUnset, "h", kUnset, "p?q=A&r#f"}},
      {"http://h/%zz%4", true, {"http", kUnset, kUnset, "h", kUnset, "%zz%4"}},
  };
  for (const auto& c : cases) {
    Parts got;
    EXPECT_EQ(parseInto(c.url, got), c.hasPath) << c.url;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got.user, c.want.user) << c.url;
    EXPECT_EQ(got.password, c.want.password) << c.url;
    EXPECT_EQ(got.host, c.want.host) << c.url;
    EXPECT_EQ(got.port, c.want.port) << c.url;
    EXPECT_EQ(got.path, c.want.path) << c.url;
  }
}

TEST(UrlCompose, EncodesCredentialsAndPathOnly) {
  struct Case {
    const char *scheme, *user, *password, *host, *port, *path, *url;
  } cases[] = {
      {"smb", "user1", "", "dev1", "", "Docs/a b.txt", "smb://user1@dev1/Docs/a%20b.txt"},
      {"smb", "", "", "dev1", "", "Docs/a b.txt", "smb://dev1/Docs/a%20b.txt"},
      {"smb", "", "secret", "dev1", "", "Docs/a b.txt", "smb://dev1/Docs/a%20b.txt"},
      {"smb", "u", "p@s:s", "dev1", "", "S", "smb://u:p%40s%3As@dev1/S"},
      {"smb", "a b", "", "dev1", "", "", "smb://a%20b@dev1"},
      {"", "u", "p", "dev1", "", "S", "u:p@dev1/S"},
      {"", "", "", "dev1", "445", "", "dev1:445"},
      {"http", "", "", "dev1", "8200", "/ctl/ContentDir", "http://dev1:8200/ctl/ContentDir"},
      {"https", "", "", "srv", "", "directio/id 1/upload.do", "https://srv/directio/id%201/upload.do"},
      {"http", "", "", "h", "", "a//b/", "http://h/a//b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Url::compose(c.scheme, c.user, c.password, c.host, c.port, c.path), c.url) << c.url;
  }
}

TEST(UrlCompose, ParseGivesThePartsBack) {
  struct Case {
    const char *scheme, *user, *password, *host, *port, *path;
  } cases[] = {
      {"smb", "user 1", "p@ss:w/rd%", "dev1", "445", "Share/dir/ü x.txt"},
      {"smb", "u", "", "10.0.0.2", "", "S/a%20b"},
      {"http", "u", "p", "h", "", "a:b@c?d#e"},
      {"smb", "u", "p", "h", "", "S/a//b/"},
  };
  for (const auto& c : cases) {
    std::string url = Url::compose(c.scheme, c.user, c.password, c.host, c.port, c.path);
    Parts got;
    EXPECT_TRUE(parseInto(url, got)) << url;
    EXPECT_EQ(got.scheme, c.scheme) << url;
    EXPECT_EQ(got.user, c.user) << url;
    EXPECT_EQ(got.password, *c.password ? c.password : kUnset) << url;
    EXPECT_EQ(got.host, c.host) << url;
    EXPECT_EQ(got.port, *c.port ? c.port : kUnset) << url;
    EXPECT_EQ(got.path, c.path) << url;
  }
  // A path given with a leading '/' comes back without it.
  Parts got;
  EXPECT_TRUE(parseInto(Url::compose("smb", "u", "", "h", "", "/S/x"), got));
  EXPECT_EQ(got.path, "S/x");
}

TEST(UrlEncode, KeepsOnlyUnreservedBytesWithUpperCaseHex) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b+c/\xC3\xBC", "a%20b%2Bc%2F%C3%BC"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"", ""},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"%:@?#&=", "%25%3A%40%3F%23%26%3D"},
      {"\xFE\xAB", "%FE%AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Url::encode(c.in), c.out) << c.in;

  // Every byte outside the 66 unreserved ones is written as three characters.
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    EXPECT_EQ(Url::encode(one).size(), unreserved ? 1u : 3u) << b;
    EXPECT_EQ(Url::decode(Url::encode(one)), one) << b;
  }
}

TEST(UrlEncodePath, EncodesSegmentsAndKeepsInnerEmptyOnes) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/a/b/", "/a/b/"}, {"//a", "/a"}, {"a//b", "a//b"}, {"a b/c", "a%20b/c"},   {"", ""},
      {"/", "/"},         {"a/", "a/"},  {"///", "/"},     {"x?/y#", "x%3F/y%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(Url::encodePath(c.in), c.out) << c.in;
}

TEST(UrlDecode, DecodesValidTriplesAndCopiesMalformedOnes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41%4a%4A", "AJJ"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"a+b", "a+b"},
      {"%41%", "A%"},
      {"%4g%41", "%4gA"},
      {"%%41", "%A"},
      {"%", "%"},
      {"", ""},
      {"a%00b", std::string("a\0b", 3)},
      {"%C3%BC", "\xC3\xBC"},
      {"%ff", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Url::decode(c.in), c.out) << c.in;
}

TEST(UrlAppendSegment, AddsOneEncodedElement) {
  struct Case {
    const char *url, *name, *out;
  } cases[] = {
      {"smb://dev1/S", "a b", "smb://dev1/S/a%20b"},
      {"smb://dev1/S/", "a b", "smb://dev1/S/a%20b"},
      {"smb://dev1/S", "x/y", "smb://dev1/S/x%2Fy"},
      {"smb://dev1/S", "", "smb://dev1/S/"},
  };
  for (const auto& c : cases) {
    std::string url = c.url;
    std::string& result = Url::appendSegment(url, c.name);
    EXPECT_EQ(url, c.out) << c.url << " + " << c.name;
    EXPECT_EQ(&result, &url);
  }
}

}  // namespace
