// Every parse of XML text in the program goes through halvio::parseXml: a
// TinyXML parse called anywhere else in src/ would read outside text
// unguarded.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

TEST(XmlParseCallers, NoOtherCodeHandsTextToTinyXml) {
  const char* root = std::getenv("HALVIO_SOURCE_DIR");
  if (!root) GTEST_SKIP() << "HALVIO_SOURCE_DIR is not set";
  const boost::filesystem::path src = boost::filesystem::path(root) / "src";
  ASSERT_TRUE(boost::filesystem::is_directory(src)) << src;
  const char* const direct[] = {".Parse(", "->Parse(", ".LoadFile(", "->LoadFile("};
  int files = 0;
  for (boost::filesystem::recursive_directory_iterator it(src), end; it != end; ++it) {
    const boost::filesystem::path& path = it->path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    if (path.parent_path().filename() == "platform" && path.stem() == "xml_parse") continue;
    std::ifstream in(path.string());
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (content.find("tinyxml.h") == std::string::npos && content.find("TiXml") == std::string::npos) continue;
    ++files;
    std::istringstream lines(content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      std::string packed;  // without blanks: "doc . Parse (" counts too
      for (char c : line)
        if (c != ' ' && c != '\t') packed += c;
      for (const char* call : direct)
        EXPECT_EQ(std::string::npos, packed.find(call)) << path.string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(files, 3);  // the reader's users were found at all
}

}  // namespace
