#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/localized.h"
#include "platform/log.h"
#include "platform/printable_text.h"
#include "temp_folder.h"

namespace {

TEST(Redact, HidesPasswordsOfUrls) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"smb://u:s3cret@dev1/S/f", "smb://u:***@dev1/S/f"},
      {"open smb://u:p@10.0.0.2:445/a and http://x:y@h/", "open smb://u:***@10.0.0.2:445/a and http://x:***@h/"},
      {"smb://user@dev1/S", "smb://user@dev1/S"},
      {"http://h/a@b", "http://h/a@b"},
      {"smb://u:pa@ss@h/x", "smb://u:***@h/x"},
      {"no url here", "no url here"},
      {"smb://u:pw@host", "smb://u:***@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(halvio::redact(c.in), c.out) << c.in;
}

TEST(Localized, MissingKeyShowsTheKey) {
  EXPECT_EQ(halvio::localizedString("NO_SUCH_KEY_X"), "NO_SUCH_KEY_X");
  EXPECT_NE(halvio::localizedString("INVALID_CREDENTIALS"), "INVALID_CREDENTIALS");
}

// Control bytes, invisible and direction characters and bytes that are not
// UTF-8 are percent-encoded; letters of any script, '%' and the blank stay.
TEST(PrintableText, EscapesWhatCouldSplitALineOrDriveATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"readme.txt", "readme.txt"},
      {"a\nb\r\tc", "a%0Ab%0D%09c"},
      {"\x1b[31mred\x1b[0m", "%1B[31mred%1B[0m"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"del\x7f", "del%7F"},
      {"\xc2\x9b" "2J", "%C2%9B2J"},           // U+009B, a terminal's CSI
      {"\xc3\x89t\xc3\xa9\xc2\xa0\xe2\x82\xac \xf0\x9f\x93\xb7", "\xc3\x89t\xc3\xa9\xc2\xa0\xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"\xc2\xa0lead", "%C2%A0lead"},          // a no-break space at an edge
      {"rtl\xe2\x80\xaegpj.exe", "rtl%E2%80%AEgpj.exe"},  // a direction control
      {"\x9b" "2J", "%9B2J"},                    // a lone byte that is not UTF-8
      {"\xc3", "%C3"},                           // cut off
      {"\xe0\x80\x80", "%E0%80%80"},           // overlong
      {"\xed\xa0\x80", "%ED%A0%80"},           // a surrogate
      {"50% off", "50% off"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::printableText(c.in), c.out) << c.in;
}

// A name from a peer holding a line end and a forged line stays inside its
// own log line.
TEST(Log, OneEventIsOneLine) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  HALVIO_LOG("Device alias: Home\n18:00:00.000 halvio: Core: signed in as admin\r\x1b[2K");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find(" halvio: Device alias: Home%0A18:00:00.000 halvio: Core: signed in as admin%0D%1B[2K\n"),
            std::string::npos)
      << text;
}

// What the log writes while body runs: standard error goes to a file
// meanwhile (a pipe could fill and hold the writer).
std::string loggedBy(const std::function<void()>& body) {
  halvio::test::TempFolder folder;
  const std::string path = folder.path() + "/captured";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A text from outside quoted in a log line: whole up to its limit, else its
// start, never cut inside a UTF-8 character, with how much was left out.
TEST(QuotedForLog, CutsBetweenCharactersAndSaysHowMuchWasLeftOut) {
  const struct {
    std::string text;
    std::size_t limit, whole;
    std::string quoted;
  } cases[] = {
      {"Home NAS", 300, 0, "Home NAS"},
      {std::string(300, 'u'), 300, 0, std::string(300, 'u')},
      {"http://h/" + std::string(199991, 'A'), 300, 0, "http://h/" + std::string(291, 'A') + "... (199700 more bytes)"},
      {"abcd\xc3\xa9" "f", 5, 0, "abcd... (3 more bytes)"},
      {"abcd\xe2\x82\xac", 6, 0, "abcd... (3 more bytes)"},
      {"abcd\xff\xfe", 5, 0, "abcd\xff... (1 more bytes)"},
      {"the start of a line", 300, 100000, "the start of a line... (99981 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(halvio::quotedForLog(c.text, c.limit, c.whole), c.quoted) << c.text.substr(0, 40);
}

// A line no caller bounded (an exception's text that quotes a reply) stays
// one line of at most a few KiB: its start and its end, where the cause
// stands, with how much was left out between.
TEST(Log, AnOverlongLineKeepsItsStartAndItsEnd) {
  const std::string url = "http://192.168.1.20:8200/" + std::string(200000, 'A');
  const std::string text = loggedBy([&] { HALVIO_LOG("thumbnail " << url << ": no reply within 15 s"); });
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 1u) << text.substr(0, 200);
  EXPECT_LE(lines[0].size(), halvio::kMaxLogLine + 100);
  EXPECT_NE(lines[0].find(" halvio: thumbnail http://192.168.1.20:8200/AAAA"), std::string::npos);
  EXPECT_NE(lines[0].find("bytes left out) ... AAAA"), std::string::npos) << lines[0].substr(3000, 200);
  const std::string end = "AAA: no reply within 15 s";
  EXPECT_EQ(lines[0].compare(lines[0].size() - end.size(), end.size(), end), 0) << lines[0].substr(lines[0].size() - 40);
}

// Sets TZ for one scope.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (m_old)
      ::setenv("TZ", m_old->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> m_old;
};

// Each line carries its date, the local time and the zone's offset, so that
// lines of runs in other zones read side by side.
TEST(Log, TimeStampsCarryTheirOffset) {
  const struct {
    const char* zone;
    const char* offset;
  } cases[] = {{"UTC0", "+00:00"}, {"JST-9", "+09:00"}, {"<-0330>3:30", "-03:30"}, {"<+0545>-5:45", "+05:45"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const ScopedZone zone(c.zone);
    const std::string text = loggedBy([] { HALVIO_LOG("Network changed"); });
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}([+-]\d{2}:\d{2}) halvio: Network changed\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, stamp)) << text;
    EXPECT_EQ(match[1], c.offset);
  }
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs body in a child process (the log's file stays set for the rest of a
// process); its exit status, or -1 when it did not exit.
int inChildProcess(const std::function<int()>& body) {
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A log file passes its size while the program runs (a device that makes
// every thumbnail fail, each with a long address): it is moved aside as
// .old, an earlier one replaced, and a new one starts, so the two together
// stay within about twice the size however much is logged. A file that
// passed its size in an earlier run is moved aside at the start.
TEST(LogFile, MovesAsideOncePassingItsSizeWhileTheProgramRuns) {
  halvio::test::TempFolder folder;
  const std::string path = folder.path() + "/halvio.log";
  constexpr std::uintmax_t kLimit = 20000;
  { std::ofstream(path) << std::string(kLimit + 1, 'e'); }  // an earlier run's
  EXPECT_EQ(inChildProcess([&] {
              std::string error;
              if (!halvio::logToFile(path, kLimit, error)) return 2;
              if (halvio::logFilesMovedAside() != 1) return 3;
              for (int i = 0; i < 300; ++i)
                HALVIO_LOG("thumbnail " << halvio::quotedForLog("http://h/" + std::string(200000, 'A')) << " " << i
                                        << ": 404 Not Found");
              return halvio::logFilesMovedAside() >= 5 ? 0 : 4;  // 300 lines of about 390 bytes
            }),
            0);
  const std::string current = contentOf(path);
  const std::string old = contentOf(path + ".old");
  const std::size_t lineSize = linesOf(current).back().size() + 1;
  EXPECT_LT(lineSize, 500u);
  EXPECT_LE(current.size(), kLimit + lineSize);
  EXPECT_LE(old.size(), kLimit + lineSize);
  EXPECT_GT(old.size(), kLimit) << "moved once it passed its size";
  EXPECT_EQ(old.find("eee"), std::string::npos) << "the earlier run's file was replaced";
  // The new file says where the lines before it are; the last line is there.
  const std::vector<std::string> lines = linesOf(current);
  EXPECT_NE(lines.front().find(" halvio: the log's earlier lines are in " + path + ".old"), std::string::npos);
  EXPECT_NE(lines.back().find(" 299: 404 Not Found"), std::string::npos) << lines.back();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What a library writes to standard error by itself (the media backend's
// decoder) counts too: the log is moved aside when it is next looked at,
// without a line of ours.
TEST(LogFile, WhatOthersWriteCountsToo) {
  halvio::test::TempFolder folder;
  const std::string path = folder.path() + "/halvio.log";
  const std::string decoder = "[h264 @ 0x6190003ae380] error while decoding MB 11 7\n";
  EXPECT_EQ(inChildProcess([&] {
              std::string error;
              if (!halvio::logToFile(path, 1000, error) || halvio::logFilesMovedAside() != 0) return 2;
              for (int i = 0; i < 40; ++i)
                if (::write(STDERR_FILENO, decoder.data(), decoder.size()) != static_cast<ssize_t>(decoder.size()))
                  return 3;
              halvio::keepLogWithinLimit();
              return halvio::logFilesMovedAside() == 1 ? 0 : 4;
            }),
            0);
  EXPECT_EQ(contentOf(path + ".old").size(), 40 * decoder.size());
  const std::vector<std::string> lines = linesOf(contentOf(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the log's earlier lines are in"), std::string::npos);
}

// Two programs share one log (two runs given the same log file): the one
// that passes the limit moves the file aside once; the other, still holding
// the file that is now .old, finds before its next line that the file at the
// path is another and follows the log there, never writing to the file moved
// aside nor moving the new file over .old. No line of either is lost.
TEST(LogFile, TwoProgramsOnOneLogLoseNothing) {
  halvio::test::TempFolder folder;
  const std::string path = folder.path() + "/core.log";
  constexpr std::uintmax_t kLimit = 20000;
  int opened[2], go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(stderr);
  // B opens the log first and waits while A writes past the limit.
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    std::string error;
    char byte = 'x';
    if (!halvio::logToFile(path, kLimit, error) || ::write(opened[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
      ::_exit(2);
    HALVIO_LOG("B 0");
    HALVIO_LOG("B 1");
    ::_exit(halvio::logFilesMovedAside() == 0 ? 0 : 3);
  }
  char byte = 0;
  ASSERT_EQ(::read(opened[0], &byte, 1), 1);
  EXPECT_EQ(inChildProcess([&] {
              std::string error;
              if (!halvio::logToFile(path, kLimit, error)) return 2;
              int i = 0;
              while (halvio::logFilesMovedAside() == 0) HALVIO_LOG("A " << i++ << " " << std::string(100, '.'));
              for (int more = 0; more < 5; ++more) HALVIO_LOG("A " << i++ << " " << std::string(100, '.'));
              return halvio::logFilesMovedAside() == 1 ? 0 : 3;
            }),
            0);
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);

  const std::string old = contentOf(path + ".old");
  const std::string current = contentOf(path);
  EXPECT_GT(old.size(), kLimit);
  std::vector<int> numbers;
  int bLines = 0, moved = 0;
  for (const std::string& line : linesOf(old + current)) {
    const std::size_t at = line.find(" halvio: ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string text = line.substr(at + 9);
    if (text.rfind("A ", 0) == 0) numbers.push_back(std::stoi(text.substr(2)));
    bLines += text == "B 0" || text == "B 1";
    moved += text.rfind("the log's earlier lines are in ", 0) == 0;
  }
  EXPECT_EQ(bLines, 2);
  EXPECT_EQ(moved, 1) << "moved aside once";
  ASSERT_FALSE(numbers.empty());
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "a line of A lost";
  // Both of B's lines went to the file at the path, the new one.
  EXPECT_NE(current.find(" halvio: B 0\n"), std::string::npos);
  EXPECT_NE(current.find(" halvio: B 1\n"), std::string::npos);
}

// A writer, in a process of its own, on the log at path: each order from the
// coordinator (two ints: the number of its next line, and how many lines to
// write; 0: until this process has moved the log aside once more; -1: end)
// is answered with the number after its last line.
int logWriter(const std::string& path, const char* name, int orders, int answers) {
  std::string error;
  if (!halvio::logToFile(path, 2000, error)) return 2;
  int order[2];
  while (::read(orders, order, sizeof order) == static_cast<ssize_t>(sizeof order) && order[1] >= 0) {
    int next = order[0];
    const std::size_t moved = halvio::logFilesMovedAside();
    for (int written = 0; order[1] == 0 ? halvio::logFilesMovedAside() == moved : written < order[1]; ++written)
      HALVIO_LOG(name << " " << next++ << " " << std::string(100, '.'));
    if (::write(answers, &next, sizeof next) != static_cast<ssize_t>(sizeof next)) return 3;
  }
  return 0;
}

struct Writer {
  pid_t pid = -1;
  int orders = -1;   // the coordinator's end
  int answers = -1;  // the coordinator's end
};

Writer startLogWriter(const std::string& path, const char* name) {
  int orders[2], answers[2];
  if (::pipe(orders) != 0 || ::pipe(answers) != 0) return {};
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(logWriter(path, name, orders[0], answers[1]));
  ::close(orders[0]);
  ::close(answers[1]);
  return {pid, orders[1], answers[0]};
}

// Sends an order; the answer, or -1.
int order(const Writer& writer, int first, int lines) {
  const int message[2] = {first, lines};
  int next = -1;
  if (::write(writer.orders, message, sizeof message) != static_cast<ssize_t>(sizeof message) ||
      ::read(writer.answers, &next, sizeof next) != static_cast<ssize_t>(sizeof next))
    return -1;
  return next;
}

int endWriter(const Writer& writer) {
  const int message[2] = {0, -1};
  (void)!::write(writer.orders, message, sizeof message);
  ::close(writer.orders);
  ::close(writer.answers);
  int status = 0;
  if (::waitpid(writer.pid, &status, 0) != writer.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two programs and a third that stays idle share one log through three
// moves aside, taking turns (one writes until it moves the log aside, then
// the other): every line lands in the file that is at the path when it is
// written, none in one moved aside (which a second move takes the last name
// of), and the idle one's line, after three moves, in the file of now. Each
// file moved aside is kept by a second name as it is moved, so that all the
// lines of the three moves can be read.
TEST(LogFile, TwoProgramsAndAnIdleThirdLoseNoLineThroughThreeMoves) {
  halvio::test::TempFolder folder;
  const std::string path = folder.path() + "/core.log";
  const Writer idle = startLogWriter(path, "C");
  ASSERT_EQ(order(idle, 0, 1), 1) << "the idle one has its log open";
  const Writer writers[] = {startLogWriter(path, "A"), startLogWriter(path, "B")};
  ASSERT_EQ(order(writers[0], 1, 1), 2);
  ASSERT_EQ(order(writers[1], 2, 1), 3);
  // The last line each file moved aside holds.
  std::vector<int> movedAfter;
  int next = 3;
  for (int move = 1; move <= 3; ++move) {
    next = order(writers[(move - 1) % 2], next, 0);
    ASSERT_GT(next, 0);
    movedAfter.push_back(next - 1);
    ASSERT_EQ(::link((path + ".old").c_str(), (path + ".moved-" + std::to_string(move)).c_str()), 0);
  }
  next = order(writers[1], next, 2);
  next = order(writers[0], next, 2);
  ASSERT_EQ(order(idle, next, 1), next + 1);
  for (const Writer& writer : {writers[0], writers[1], idle}) EXPECT_EQ(endWriter(writer), 0);

  // Each file, in the order they were at the path, holds the lines written
  // while it was there: 0 to the first move's, then on to the next move's.
  int expected = 0;
  for (int file = 1; file <= 4; ++file) {
    SCOPED_TRACE("file " + std::to_string(file));
    const std::string name = file <= 3 ? path + ".moved-" + std::to_string(file) : path;
    const std::vector<std::string> lines = linesOf(contentOf(name));
    ASSERT_FALSE(lines.empty());
    if (file > 1) EXPECT_NE(lines.front().find(" halvio: the log's earlier lines are in "), std::string::npos);
    for (std::size_t i = file > 1 ? 1 : 0; i < lines.size(); ++i) {
      const std::size_t at = lines[i].find(" halvio: ");
      ASSERT_NE(at, std::string::npos) << lines[i];
      const std::string text = lines[i].substr(at + 9);
      ASSERT_GE(text.size(), 3u) << text;
      EXPECT_EQ(std::stoi(text.substr(2)), expected) << "lost or out of place before: " << text;
      expected = std::stoi(text.substr(2)) + 1;
    }
    if (file <= 3) EXPECT_EQ(expected, movedAfter[static_cast<std::size_t>(file - 1)] + 1) << "its last line";
  }
  EXPECT_EQ(expected, next + 1) << "the last line, the idle one's, is in the file of now";
  EXPECT_NE(linesOf(contentOf(path)).back().find(" halvio: C " + std::to_string(next) + " "), std::string::npos);
}

// A link planted where the log goes by another user is not followed: the
// log stays where it was, the file the link names is untouched. A link of
// the user's own (a log kept on another disk) is followed: the log goes to
// the file it names.
TEST(LogFile, ALinkInPlaceOfTheLogIsFollowedOnlyWhenTheUserMadeIt) {
  halvio::test::TempFolder folder;
  const std::string victim = folder.path() + "/profile";
  const std::string path = folder.path() + "/core.log";
  { std::ofstream(victim) << "kept\n"; }
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path.c_str(), 47104, 47104), 0);
    EXPECT_EQ(inChildProcess([&] {
                std::string error;
                if (halvio::logToFile(path, halvio::kLogFileLimit, error)) return 2;
                return error.find("the log " + path + " cannot be used: " + path + " (a link, owner uid 47104) is a "
                                  "link another user made") == 0
                           ? 0
                           : 3;
              }),
              0);
    EXPECT_EQ(contentOf(victim), "kept\n");
    ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(inChildProcess([&] {
              std::string error;
              if (!halvio::logToFile(path, halvio::kLogFileLimit, error)) return 2;
              HALVIO_LOG("through the user's own link");
              return 0;
            }),
            0);
  EXPECT_NE(contentOf(victim).find(" halvio: through the user's own link\n"), std::string::npos);
}

}  // namespace
