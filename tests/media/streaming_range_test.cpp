// Byte ranges and request paths of the streaming server.
#include <gtest/gtest.h>

#include <string>

#include "media/streaming/byte_range.h"
#include "media/streaming/request_path.h"

using namespace http::server;

namespace {

request withHeader(const std::string& name, const std::string& value) {
  request req;
  req.headers.push_back({"Host", "x"});
  req.headers.push_back({name, value});
  return req;
}

}  // namespace

TEST(StreamingByteRange, TableAgainstA1000ByteFile) {
  struct Row {
    const char* header;
    const char* value;
    byte_range::kind_type kind;
    uint64_t first;
    uint64_t length;
  };
  const Row rows[] = {
      {"Host", "none", byte_range::whole, 0, 1000},
      {"Range", "bytes=0-1", byte_range::partial, 0, 2},
      {"Range", "bytes=0-0", byte_range::partial, 0, 1},
      {"Range", "bytes=999-999", byte_range::partial, 999, 1},
      {"Range", "bytes=100-", byte_range::partial, 100, 900},
      {"Range", "bytes=-500", byte_range::partial, 500, 500},
      {"Range", "bytes=-1", byte_range::partial, 999, 1},
      {"Range", "bytes=-5000", byte_range::partial, 0, 1000},
      {"Range", "bytes=-0", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=0-999999", byte_range::partial, 0, 1000},
      {"Range", "bytes=1000-", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=1000-2000", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=0-99, 200-299", byte_range::partial, 0, 100},
      {"Range", "bytes=0-99,200-299", byte_range::partial, 0, 100},
      {"range", "bytes=10-19", byte_range::partial, 10, 10},
      {"RANGE", "bytes=10-19", byte_range::partial, 10, 10},
      // The unit is matched without regard to case.
      {"Range", "Bytes=10-19", byte_range::partial, 10, 10},
      {"Range", "BYTES=0-1", byte_range::partial, 0, 2},
      {"Range", "bytes 0-1", byte_range::whole, 0, 1000},
      {"Range", "items=10-19", byte_range::whole, 0, 1000},
      // Positions that are not numbers: the header is ignored.
      {"Range", "bytes=a-b", byte_range::whole, 0, 1000},
      {"Range", "bytes=abc", byte_range::whole, 0, 1000},
      {"Range", "bytes=1x-5", byte_range::whole, 0, 1000},
      {"Range", "bytes=0-+5", byte_range::whole, 0, 1000},
      {"Range", "bytes=-0x10", byte_range::whole, 0, 1000},
      // Numbers past 64 bits lie past the end of any file.
      {"Range", "bytes=99999999999999999999-", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=18446744073709551616-18446744073709551617", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=18446744073709551615-", byte_range::unsatisfiable, 0, 0},
      {"Range", "bytes=10-99999999999999999999", byte_range::partial, 10, 990},
      {"Range", "bytes=-99999999999999999999", byte_range::partial, 0, 1000},
      {"Range", "bytes=9223372036854775807-", byte_range::unsatisfiable, 0, 0},
  };
  for (const Row& row : rows) {
    const byte_range r = resolve_range(parse_range(withHeader(row.header, row.value)), 1000);
    EXPECT_EQ(r.kind, row.kind) << row.header << ": " << row.value;
    if (r.kind == byte_range::whole || r.kind == byte_range::partial) {
      EXPECT_EQ(r.first, row.first) << row.value;
      EXPECT_EQ(r.length, row.length) << row.value;
    }
  }
}

// The list after "bytes=" as HTTP writes it: ranges separated by commas,
// spaces and tabs around the commas, empty elements allowed. Whatever does not
// follow it is ignored (the whole file); of a valid list the first range the
// file can satisfy is served.
TEST(StreamingByteRange, RangeListGrammar) {
  struct Row {
    const char* value;
    byte_range::kind_type kind;
    uint64_t first;
    uint64_t length;
  };
  const Row rows[] = {
      // Not a list of ranges: ignored.
      {"bytes=", byte_range::whole, 0, 1000},
      {"bytes=-", byte_range::whole, 0, 1000},
      {"bytes=,", byte_range::whole, 0, 1000},
      {"bytes=,,", byte_range::whole, 0, 1000},
      {"bytes= ", byte_range::whole, 0, 1000},
      {"bytes= 1-2", byte_range::whole, 0, 1000},
      {"bytes=\t1-2", byte_range::whole, 0, 1000},
      {"bytes=1-2-3", byte_range::whole, 0, 1000},
      {"bytes=0--1", byte_range::whole, 0, 1000},
      {"bytes=--1", byte_range::whole, 0, 1000},
      {"bytes=-5-", byte_range::whole, 0, 1000},
      {"bytes=1 -2", byte_range::whole, 0, 1000},
      {"bytes=1- 2", byte_range::whole, 0, 1000},
      {"bytes=0-99 200-299", byte_range::whole, 0, 1000},
      {"bytes=0-99;", byte_range::whole, 0, 1000},
      {"bytes=0-99,abc", byte_range::whole, 0, 1000},
      {"bytes=0-99,-", byte_range::whole, 0, 1000},
      // A range that ends before it begins makes the list invalid, wherever
      // it stands.
      {"bytes=500-100", byte_range::whole, 0, 1000},
      {"bytes=1-0", byte_range::whole, 0, 1000},
      {"bytes=0-99,200-100", byte_range::whole, 0, 1000},
      // Valid lists.
      {"bytes=,0-9", byte_range::partial, 0, 10},
      {"bytes=, ,\t5-9", byte_range::partial, 5, 5},
      {"bytes=0-9,", byte_range::partial, 0, 10},
      {"bytes=0-9 ", byte_range::partial, 0, 10},
      {"bytes=0-9, ", byte_range::partial, 0, 10},
      {"bytes=0-9 , 20-29", byte_range::partial, 0, 10},
      {"bytes=0-9\t,\t20-29", byte_range::partial, 0, 10},
      {"bytes=0-9,,20-29", byte_range::partial, 0, 10},
      {"bytes=0-9, ,20-29", byte_range::partial, 0, 10},
      {"bytes=-10,0-4", byte_range::partial, 990, 10},
      {"bytes=900-,0-4", byte_range::partial, 900, 100},
      // A list is satisfiable when any of its ranges is: the first
      // satisfiable one is served; 416 only when none is.
      {"bytes=1005-,0-1", byte_range::partial, 0, 2},
      {"bytes=2000-3000,0-4", byte_range::partial, 0, 5},
      {"bytes=-0,5-9", byte_range::partial, 5, 5},
      {"bytes=1000-, -0 ,990-", byte_range::partial, 990, 10},
      {"bytes=999-,0-1", byte_range::partial, 999, 1},
      {"bytes=99999999999999999999-,-3", byte_range::partial, 997, 3},
      {"bytes=1000-,2000-2001,-0", byte_range::unsatisfiable, 0, 0},
      // Every range of a list must be valid, satisfiable or not.
      {"bytes=1005-,0-1,5-4", byte_range::whole, 0, 1000},
  };
  for (const Row& row : rows) {
    const range_request asked = parse_range(withHeader("Range", row.value));
    EXPECT_EQ(asked.present, row.kind != byte_range::whole) << row.value;
    const byte_range r = resolve_range(asked, 1000);
    EXPECT_EQ(r.kind, row.kind) << row.value;
    if (r.kind != byte_range::unsatisfiable) {
      EXPECT_EQ(r.first, row.first) << row.value;
      EXPECT_EQ(r.length, row.length) << row.value;
    }
  }
}

TEST(StreamingByteRange, OnlyTheFirstRangeHeaderCounts) {
  request req = withHeader("Range", "bytes=5-9");
  req.headers.push_back({"Range", "bytes=0-0"});
  const byte_range r = resolve_range(parse_range(req), 1000);
  EXPECT_EQ(r.first, 5u);
  EXPECT_EQ(r.length, 5u);
}

// An empty file: no range of it is satisfiable except the last n bytes,
// which are all of it (the Range is then ignored: 200 with no bytes).
TEST(StreamingByteRange, EmptyFile) {
  EXPECT_EQ(resolve_range(parse_range(request()), 0).kind, byte_range::whole);
  EXPECT_EQ(resolve_range(parse_range(request()), 0).length, 0u);
  for (const char* value : {"bytes=0-", "bytes=0-0", "bytes=-0", "bytes=5-,0-,-0"}) {
    EXPECT_EQ(resolve_range(parse_range(withHeader("Range", value)), 0).kind, byte_range::unsatisfiable) << value;
  }
  for (const char* value : {"bytes=-1", "bytes=-5", "bytes=5-,0-,-1"}) {
    const byte_range r = resolve_range(parse_range(withHeader("Range", value)), 0);
    EXPECT_EQ(r.kind, byte_range::whole) << value;
    EXPECT_EQ(r.length, 0u) << value;
  }
}

// The server sends no validators, so no If-Range matches: whatever its value,
// the Range beside it is ignored.
TEST(StreamingByteRange, AnyIfRangeGivesTheWholeFile) {
  for (const char* value : {"\"x\"", "W/\"x\"", "Sat, 01 Jan 2000 00:00:00 GMT", ""}) {
    request req = withHeader("Range", "bytes=0-1");
    req.headers.push_back({"if-range", value});
    EXPECT_FALSE(parse_range(req).present) << value;
  }
}

TEST(StreamingByteRange, LargeFilePositionsBeyond32Bits) {
  const uint64_t size = 6ull << 30;
  const byte_range r = resolve_range(parse_range(withHeader("Range", "bytes=5368709120-")), size);
  EXPECT_EQ(r.kind, byte_range::partial);
  EXPECT_EQ(r.first, 5ull << 30);
  EXPECT_EQ(r.last(), size - 1);
}

TEST(StreamingRequestPath, Decoding) {
  struct Row {
    const char* uri;
    bool ok;
    const char* path;
  };
  const Row rows[] = {
      {"/a%20b.mp4", true, "/a b.mp4"},
      {"/a+b.mp4", true, "/a b.mp4"},
      {"/a%2Bb.mp4", true, "/a+b.mp4"},
      {"/%c3%A9", true, "/\xc3\xa9"},
      {"/a%2Fb", true, "/a/b"},
      {"/x%", false, ""},
      {"/x%4", false, ""},
      {"/x%4g", false, ""},
      {"/x%g4", false, ""},
      {"/x% 4", false, ""},
      {"", true, ""},
  };
  for (const Row& row : rows) {
    std::string out;
    EXPECT_EQ(urlDecode(row.uri, out), row.ok) << row.uri;
    if (row.ok) {
      EXPECT_EQ(out, row.path) << row.uri;
    }
  }
}

// Absolute-form targets are read as their path and query.
TEST(StreamingRequestPath, OriginForm) {
  struct Row {
    const char* target;
    bool ok;
    const char* out;
  };
  const Row rows[] = {
      {"/t/1/a.mp4", true, "/t/1/a.mp4"},
      {"*", true, "*"},
      {"http://127.0.0.1:8787/t/1/a.mp4", true, "/t/1/a.mp4"},
      {"HTTP://127.0.0.1:8787/t/1/a.mp4?x=1", true, "/t/1/a.mp4?x=1"},
      {"https://localhost/t", true, "/t"},
      {"http://[::1]:8787/t", true, "/t"},
      {"http://127.0.0.1:8787", true, "/"},
      {"http://127.0.0.1:8787?q", true, "/?q"},
      {"http:///t", false, ""},
      {"http://user@127.0.0.1/t", false, ""},
      {"http://127.0.0.1:80x/t", false, ""},
      {"http://[::1/t", false, ""},
      {"http://exa%mple/t", false, ""},
      {"http://ex%41mple/t", true, "/t"},
      {"ftp://127.0.0.1/t", true, "ftp://127.0.0.1/t"},  // then refused as a path
  };
  for (const Row& row : rows) {
    std::string out;
    EXPECT_EQ(originForm(row.target, out), row.ok) << row.target;
    if (row.ok) {
      EXPECT_EQ(out, row.out) << row.target;
    }
  }
}

// A query never names another file.
TEST(StreamingRequestPath, PathPart) {
  EXPECT_EQ(pathPart("/t/1/a.mp4?a=1"), "/t/1/a.mp4");
  EXPECT_EQ(pathPart("/t/1/a.mp4?"), "/t/1/a.mp4");
  EXPECT_EQ(pathPart("/t/1/a.mp4?x?y"), "/t/1/a.mp4");
  EXPECT_EQ(pathPart("/t/1/a%3F.mp4"), "/t/1/a%3F.mp4");
  EXPECT_EQ(pathPart("/t/1/a.mp4"), "/t/1/a.mp4");
  EXPECT_EQ(pathPart("?q"), "");
}

TEST(StreamingRequestPath, AcceptablePaths) {
  EXPECT_TRUE(acceptablePath("/"));
  EXPECT_TRUE(acceptablePath("/t/1/a.mp4"));
  EXPECT_TRUE(acceptablePath("/t/1/Show..S01.mkv"));  // ".." inside a name is just a name
  EXPECT_TRUE(acceptablePath("/t/1/..."));
  EXPECT_FALSE(acceptablePath(""));
  EXPECT_FALSE(acceptablePath("t/1/a.mp4"));
  EXPECT_FALSE(acceptablePath("/.."));
  EXPECT_FALSE(acceptablePath("/../a"));
  EXPECT_FALSE(acceptablePath("/t/../a"));
  EXPECT_FALSE(acceptablePath("/t/1/.."));
}

TEST(StreamingRequestPath, Extension) {
  EXPECT_EQ(pathExtension("/t/1/movie.MP4"), "MP4");
  EXPECT_EQ(pathExtension("/dir.x/file"), "");
  EXPECT_EQ(pathExtension("/t/1/archive.tar.gz"), "gz");
  EXPECT_EQ(pathExtension("/t/1/name."), "");
  EXPECT_EQ(pathExtension("/t/1/noext"), "");
}
