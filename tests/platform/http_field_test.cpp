// The field lines of HTTP heads, as every reader of them in the program
// splits them.
#include <gtest/gtest.h>

#include <string>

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
    std::string name = "untouched", value = "untouched";
    EXPECT_EQ(splitFieldLine(row.line, name, value), row.split) << row.line;
    if (!row.split) continue;
    EXPECT_EQ(name, row.name) << row.line;
    EXPECT_EQ(value, row.value) << row.line;
  }
}

TEST(HttpField, TokenAndValueBytes) {
  for (const char c : std::string("!#$%&'*+-.^_`|~09AZaz")) EXPECT_TRUE(isHttpTokenByte(c)) << c;
  for (const char c : std::string("()<>@,;:\\\"/[]?={} \t\r\n\x7f\x80\xff", 24)) {
    EXPECT_FALSE(isHttpTokenByte(static_cast<unsigned char>(c))) << static_cast<int>(c);
  }
  EXPECT_FALSE(isHttpTokenByte(0));
  for (const int c : {0x09, 0x20, 0x61, 0x7E, 0x80, 0xFF}) EXPECT_TRUE(isFieldValueByte(static_cast<unsigned char>(c))) << c;
  for (const int c : {0x00, 0x01, 0x0A, 0x0B, 0x0D, 0x1F, 0x7F}) EXPECT_FALSE(isFieldValueByte(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(trimHttpWhitespace(" \t a \t b\t "), "a \t b");
  EXPECT_EQ(trimHttpWhitespace(" \t "), "");
}

}  // namespace
}  // namespace halvio
