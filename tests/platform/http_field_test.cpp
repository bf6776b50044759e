// The field lines of HTTP heads, as every reader of them in the program
// splits them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_field.h"

namespace halvio {
namespace {

TEST(HttpField, SplitsAtTheFirstColonWithoutTheWhiteSpaceAroundTheValue) {
  struct Row {
    std::string line;
    bool split;
    const char* name;
    const char* value;
  };
  const Row rows[] = {
      {"Range: bytes=0-1", true, "Range", "bytes=0-1"},
      {"Range:bytes=0-1", true, "Range", "bytes=0-1"},
      {"Range:\tbytes=0-1", true, "Range", "bytes=0-1"},
      {"Range:  bytes=0-1 \t ", true, "Range", "bytes=0-1"},
      {"User-Agent: a\tb", true, "User-Agent", "a\tb"},
      {"User-Agent:  a  b", true, "User-Agent", "a  b"},
      {"Location: http://h:80/x", true, "Location", "http://h:80/x"},
      {"Empty:", true, "Empty", ""},
      {"Blank: \t ", true, "Blank", ""},
      // The name is left as it stands for the reader to judge.
      {"Range : x", true, "Range ", "x"},
      {" Folded: x", true, " Folded", "x"},
      {": x", true, "", "x"},
      // Only blanks and tabs are optional white space.
      {"X: \va\f", true, "X", "\va\f"},
      {"HTTP/1.1 200 OK", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& row : rows) {
    // Filled beforehand so that the rows expecting an empty name or value prove that the call
    // really wrote one.
    std::string name = "untouched", value = "untouched";
    EXPECT_EQ(splitFieldLine(row.line, name, value), row.split) << row.line;
    // What a refused line leaves in name and value is not checked, so callers should not rely on
    // it.
    if (!row.split) continue;
    EXPECT_EQ(name, row.name) << row.line;
    EXPECT_EQ(value, row.value) << row.line;
  }
}

TEST(HttpField, TokenAndValueBytes) {
  for (const char c : std::string("!#$%&'*+-.^_`|~09AZaz")) EXPECT_TRUE(isHttpTokenByte(c)) << c;
  // The length 24 counts every byte of the list. The cast below keeps 0x80 and 0xFF as 128 and 255
  // where char is signed.
  for (const char c : std::string("()<>@,;:\\\"/[]?={} \t\r\n\x7f\x80\xff", 24)) {
    EXPECT_FALSE(isHttpTokenByte(static_cast<unsigned char>(c))) << static_cast<int>(c);
  }
  EXPECT_FALSE(isHttpTokenByte(0));
  // Tab, blank, visible ASCII and all bytes tried from 0x80 up may stand in a value; the other
  // control bytes tried, and DEL, may not.
  for (const int c : {0x09, 0x20, 0x61, 0x7E, 0x80, 0xFF}) EXPECT_TRUE(isFieldValueByte(static_cast<unsigned char>(c))) << c;
  for (const int c : {0x00, 0x01, 0x0A, 0x0B, 0x0D, 0x1F, 0x7F}) EXPECT_FALSE(isFieldValueByte(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(trimHttpWhitespace(" \t a \t b\t "), "a \t b");
  EXPECT_EQ(trimHttpWhitespace(" \t "), "");
}

// A head's field lines, fed one by one: what each block reads as, or that
// the block makes the head invalid.
TEST(HttpField, ReadsABlockOfFieldLinesOrFindsItInvalid) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    bool valid;
    // A list of pairs, not a map: repeated names stay separate fields, in the order they came and
    // with their case unchanged.
    std::vector<std::pair<std::string, std::string>> fields;
  };
  using S = std::string;
  // Each fold is trimmed and joined to the value with one blank, so "a ", "\t b" and "  c  " give
  // "a b c". No blank is added when either side is empty: " 710" after an empty value gives "710".
  // One CR at a line's end belongs to the line end; a second one makes the head invalid. The NUL
  // row passes its length, 6, since a plain literal would end at the NUL.
  const Row rows[] = {
      {"plain, CR of the line end dropped", {"A: 1\r", "b:2", "A: 3\r"}, true, {{"A", "1"}, {"b", "2"}, {"A", "3"}}},
      {"empty value", {"X-Empty:\r"}, true, {{"X-Empty", ""}}},
      {"fold after an empty value", {"Content-Length:\r", " 710\r"}, true, {{"Content-Length", "710"}}},
      {"folds become one blank", {"X: a \r", "\t b\r", "  c  \r", "Y: d"}, true, {{"X", "a b c"}, {"Y", "d"}}},
      {"a blank fold adds nothing", {"X: a", " \t\r"}, true, {{"X", "a"}}},
      {"tabs and obs-text inside a value", {S("X: a\tb\x80\xff")}, true, {{"X", S("a\tb\x80\xff")}}},
      {"blank before the colon", {"Content-Length : 710"}, false, {}},
      {"tab before the colon", {"Content-Length\t: 710"}, false, {}},
      {"fold before any field", {" X: 1"}, false, {}},
      {"no colon", {"A: 1", "no colon"}, false, {}},
      {"empty name", {": x"}, false, {}},
      {"name with a delimiter", {"A/B: x"}, false, {}},
      {"CR inside a value", {"X: a\rb"}, false, {}},
      {"CR left at the end", {"X: a\r\r"}, false, {}},
      {"NUL in a value", {S("X: a\0b", 6)}, false, {}},
      {"SOH at the end of a value", {"P2P-Username: alice-p2p\x01"}, false, {}},
      {"DEL in a value", {"X: a\x7f"}, false, {}},
      {"control byte in a fold", {"X: a", S(" b\x01")}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpFieldBlock block;
    bool accepted = true;
    // add() stands left of && so that every line is fed, even after one was refused; the other way
    // round, the first refusal would skip the rest.
    for (const std::string& line : row.lines) accepted = block.add(line) && accepted;
    EXPECT_EQ(row.valid, accepted);
    // The block must give the same verdict as its add() results together, so a reader may check
    // either one.
    EXPECT_EQ(row.valid, block.valid());
    if (!row.valid) {
      // The line is well formed by itself, so its refusal can only come from the earlier failure.
      EXPECT_FALSE(block.add("Later: 1")) << "an invalid head stays invalid";
      continue;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    // Copied into pairs so that names, values, order and count are compared in one step.
    for (const HttpField& field : block.fields()) fields.emplace_back(field.name, field.value);
    EXPECT_EQ(row.fields, fields);
  }
}

}  // namespace
}  // namespace halvio
