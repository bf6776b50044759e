// smbbench's four commands against a real smbd speaking NT1: what they print,
// what they copy, and how they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace {

using halvio::test::CommandResult;
using halvio::test::readFile;
using halvio::test::SmbdOptions;
using halvio::test::SmbdServer;
using halvio::test::TempDir;
using halvio::test::writeFile;

// Runs the built program with these arguments and hands back its exit code and output; a failing
// run is a normal result here, and the tests decide what they expect.
CommandResult smbbench(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HALVIO_SMBBENCH};
  argv.insert(argv.end(), args.begin(), args.end());
  return halvio::test::runCommand(argv, {}, std::chrono::seconds(60));
}

// getline drops the newlines, and a final one adds no empty line: "a\nb\n" gives two lines, an
// empty text none. bodyOf relies on this to find the figures in the last line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits a successful run into the lines printed before the closing figures
// and the byte count of those figures; fails the test when they are missing.
std::vector<std::string> bodyOf(const CommandResult& r, uint64_t* bytes = nullptr) {
  std::vector<std::string> lines = linesOf(r.output);
  EXPECT_FALSE(lines.empty());
  // EXPECT_FALSE records the failure but carries on, so this return is what keeps back() and
  // pop_back() off an empty vector.
  if (lines.empty()) return lines;
  unsigned long long count = 0;
  double seconds = -1;
  char rest = 0;
  // The closing %c is there to fail: sscanf returns 2 only if nothing follows the seconds.
  // "bytes=5 seconds=0.1x" gives 3 and "bytes=5" gives 1, and both are refused.
  const bool matched =
      std::sscanf(lines.back().c_str(), "bytes=%llu seconds=%lf%c", &count, &seconds, &rest) == 2 && seconds >= 0;
  EXPECT_TRUE(matched) << lines.back();
  // On a mismatch the caller's number stays as it was, so a caller should set it beforehand to a
  // value it does not expect.
  if (bytes && matched) *bytes = count;
  lines.pop_back();
  return lines;
}

// Bytes that differ from position to position, so a chunk written at the wrong
// offset shows.
std::string patterned(std::size_t size) {
  // A xorshift generator with a fixed start, so the same size gives the same bytes on every call.
  // The start must not be 0, which these steps would never leave. The first round gives
  // 0x2b1f4d63, whose low byte makes the first character "c".
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// GoogleTest makes a new fixture object for each test, so each has its own server and local folder
// and no file carries over.
class SmbbenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use server_ without
    // checking it for null.
    if (!halvio::test::privateNetwork()) GTEST_SKIP() << "needs a private network namespace (run as root)";
    SmbdOptions options;
    // A second share, so that the listing test has more than one name to find and put in order.
    options.extraShares.push_back({"photos", {}, false, {}});
    server_ = std::make_unique<SmbdServer>(options);
    server_->start();
  }

  // The password is a parameter so that a test can send a wrong one. It goes into the URL as it
  // is, without percent-encoding, so it must not contain characters such as "@" or "/".
  std::string base(const std::string& password) const {
    return "smb://" + server_->user() + ":" + password + "@" + server_->address() + "/";
  }
  // An empty password stands for the server's own, so a login with an empty password cannot be
  // tried through this helper.
  std::string url(const std::string& path, const std::string& password = {}) const {
    return base(password.empty() ? server_->password() : password) + server_->shareName() + "/" + path;
  }
  // The share's folder on disk: tests write and read there directly, which checks smbbench against
  // the files themselves and not against its own transfers.
  std::string share() const { return server_->sharePath(); }

  std::unique_ptr<SmbdServer> server_;
  TempDir local_{"halvio-smbbench"};
};

TEST_F(SmbbenchTest, SharesPrintsOneNamePerLineSorted) {
  const CommandResult r = smbbench({"shares", base(server_->password())});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  uint64_t bytes = 0;
  const std::vector<std::string> names = bodyOf(r, &bytes);
  // The two shares are looked for one by one, not compared with a full list, because a server may
  // announce others as well.
  EXPECT_NE(std::find(names.begin(), names.end(), "data"), names.end()) << r.output;
  EXPECT_NE(std::find(names.begin(), names.end(), "photos"), names.end()) << r.output;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The byte count is that of the printed names, each with its newline: "data" and "photos" alone
  // would make 5 + 7 = 12.
  uint64_t printed = 0;
  for (const auto& n : names) printed += n.size() + 1;
  EXPECT_EQ(bytes, printed);
}

TEST_F(SmbbenchTest, LsPrintsNameSizeAndHexAttributesFoldersFirst) {
  const std::string folder = share() + "/docs";
  boost::filesystem::create_directories(folder + "/sub");
  writeFile(folder + "/a.txt", "hello");
  writeFile(folder + "/B.txt", patterned(70000));
  writeFile(folder + "/.hidden", "xyz");  // smbd marks dot files hidden (0x02)

  const CommandResult r = smbbench({"ls", url("docs/")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<std::string> lines = bodyOf(r);
  struct Row {
    std::string name;
    uint64_t size;
    unsigned attributes;
  };
  std::vector<Row> rows;
  for (const auto& line : lines) {
    // name TAB decimal size TAB hexadecimal attributes, nothing more
    const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    // If there is no tab at all, tab1 + 1 wraps round to 0 and the second search finds nothing
    // either, so such a line ends here before substr is used.
    ASSERT_TRUE(tab1 != std::string::npos && tab1 > 0 && tab2 != std::string::npos) << line;
    // The attributes are all that follows the second tab, so a fourth column would bring a tab
    // into them and fail the hexadecimal check below.
    const std::string size = line.substr(tab1 + 1, tab2 - tab1 - 1), attributes = line.substr(tab2 + 1);
    ASSERT_TRUE(!size.empty() && size.find_first_not_of("0123456789") == std::string::npos) << line;
    ASSERT_TRUE(!attributes.empty() && attributes.find_first_not_of("0123456789abcdef") == std::string::npos) << line;
    rows.push_back({line.substr(0, tab1), std::stoull(size), static_cast<unsigned>(std::stoul(attributes, nullptr, 16))});
  }
  // An ASSERT because the loop indexes arrays of four. It also fails if "." or ".." were listed.
  ASSERT_EQ(rows.size(), 4u) << r.output;
  // Files come in byte order, where "B" (0x42) is before "a" (0x61); an order that ignores case
  // would put a.txt first.
  const char* order[] = {"sub", ".hidden", "B.txt", "a.txt"};
  const uint64_t sizes[] = {0, 3, 70000, 5};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, order[i]);
    // The folder's size is left unchecked; only the files have one that the test has set.
    if (i > 0) {
      EXPECT_EQ(rows[i].size, sizes[i]) << rows[i].name;
    }
    // 0x10 is the directory attribute: it must be set on the first row and on no other.
    EXPECT_EQ((rows[i].attributes & 0x10) != 0, i == 0) << rows[i].name;
  }
  EXPECT_NE(rows[1].attributes & 0x02, 0u) << "dot file not hidden";
}

TEST_F(SmbbenchTest, GetAndPutCopyFilesByteForByte) {
  // Around the 130048-byte chunk of large reads and writes, and empty.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(130048), std::size_t(300001)}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    const std::string name = "copy-" + std::to_string(size) + ".bin";
    const std::string source = local_.path() + "/" + name;
    writeFile(source, content);

    CommandResult put = smbbench({"put", source, url(name)});
    ASSERT_EQ(put.exitCode, 0) << put.output;
    // A number that no case expects, so a count that was never read shows up. Starting from 0
    // would hide that for the empty file.
    uint64_t bytes = 1234567;
    EXPECT_TRUE(bodyOf(put, &bytes).empty());
    EXPECT_EQ(bytes, size);
    // Compared inside EXPECT_TRUE so that a failure does not print up to 300001 bytes of binary
    // data.
    EXPECT_TRUE(readFile(share() + "/" + name) == content) << "uploaded copy differs";

    writeFile(share() + "/" + name, content + "more");  // the server's copy now differs from ours
    const std::string target = local_.path() + "/back-" + name;
    CommandResult get = smbbench({"get", url(name), target});
    ASSERT_EQ(get.exitCode, 0) << get.output;
    bytes = 1234567;
    EXPECT_TRUE(bodyOf(get, &bytes).empty());
    // "more" adds 4 bytes, so the empty file comes back with 4 and the one-chunk file with 130052,
    // just past the chunk.
    EXPECT_EQ(bytes, size + 4);
    EXPECT_TRUE(readFile(target) == content + "more") << "downloaded copy differs";
  }
}

TEST_F(SmbbenchTest, EveryCommandFailsWithTheErrorAndWithoutThePassword) {
  const std::string wrong = "Wrong-Secret-77";
  // The file exists, so the login is the only reason for get to fail, and put has something it
  // could overwrite by mistake.
  writeFile(share() + "/present.bin", "data");
  const std::string source = local_.path() + "/source.bin";
  writeFile(source, "payload");
  const std::string target = local_.path() + "/never.bin";
  const std::vector<std::vector<std::string>> commands = {
      {"shares", base(wrong)},
      {"ls", url("", wrong)},
      {"get", url("present.bin", wrong), target},
      {"put", source, url("present.bin", wrong)},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const CommandResult r = smbbench(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("smbbench " + args[0] + " failed: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Logon failure"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(wrong), std::string::npos) << r.output;
    // The closing figures stand for a finished run, so none may be printed after a failure.
    EXPECT_EQ(r.output.find("bytes="), std::string::npos) << r.output;
  }
  // Neither side may be touched by a refused login: get leaves no local file, not even an empty
  // one, and put leaves the server's contents as they were.
  EXPECT_FALSE(boost::filesystem::exists(target));
  EXPECT_EQ(readFile(share() + "/present.bin"), "data");
}

TEST_F(SmbbenchTest, MissingRemoteFileAndBadCommandLineFail) {
  const std::string target = local_.path() + "/missing.bin";
  // A well-formed command that fails on the server ends with status 1; the malformed ones below
  // end with 2 and the usage.
  const CommandResult missing = smbbench({"get", url("no-such-file.bin"), target});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  EXPECT_NE(missing.output.find("smbbench get failed: "), std::string::npos) << missing.output;
  EXPECT_FALSE(boost::filesystem::exists(target));

  // In turn: no command, a command without its URL, an unknown command, and get without a local
  // target.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"ls"}, {"copy", "a", "b"}, {"get", url("x")}}) {
    const CommandResult r = smbbench(args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("usage: smbbench"), std::string::npos) << r.output;
  }
}

}  // namespace
