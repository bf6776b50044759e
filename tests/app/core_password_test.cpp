// Where halvio-core's password comes from: a file, standard input, or the
// terminal with echo off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/core_options.h"
#include "app/core/core_password.h"
#include "peers/temp_dir.h"

namespace {

using halvio::test::TempDir;

// Only the fields the tests depend on are set. The user and cloudUrl come back in the terminal
// question; a file of "-" selects standard input, and "" means no password file.
CoreOptions fromFile(const std::string& file) {
  CoreOptions options;
  options.user = "alice";
  options.cloudUrl = "https://127.0.0.1:8443";
  options.passwordFile = file;
  return options;
}

TEST(CorePassword, TheFirstLineOfTheFileWithoutItsLineEnd) {
  TempDir dir("halvio-pw");
  struct Case {
    const char* content;
    std::string password;
  };
  // The cases fix what belongs to the line end: "\r\n" goes as a whole, a missing one is accepted,
  // and the two trailing spaces stay because they may be part of the password.
  for (const Case& c : {Case{"s3cret\n", "s3cret"}, Case{"s3cret\r\nsecond line\n", "s3cret"},
                        Case{"no line end", "no line end"}, Case{"with spaces  \n", "with spaces  "}}) {
    SCOPED_TRACE(c.content);
    const std::string path = dir.path() + "/pw";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the read; opening it also truncates what the previous case left.
    std::ofstream(path) << c.content;
    CoreOptions options = fromFile(path);
    // An empty stream and terminal -1 leave the file as the one source that can supply a password.
    std::istringstream none;
    std::string error;
    ASSERT_TRUE(readCorePassword(options, none, -1, error)) << error;
    EXPECT_EQ(options.password, c.password);
  }
}

TEST(CorePassword, FromStandardInputTheRestStaysForLaterReads) {
  CoreOptions options = fromFile("-");
  std::istringstream in("s3cret\nnext line\n");
  std::string error;
  ASSERT_TRUE(readCorePassword(options, in, -1, error)) << error;
  EXPECT_EQ(options.password, "s3cret");
  // Reading past the first line end would swallow "next line", which a later reader of the same
  // stream still needs.
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "next line");
}

TEST(CorePassword, MissingOrEmptySourcesAreUsageErrors) {
  TempDir dir("halvio-pw");
  // The file holds one byte, but its first line is empty, and that is what counts.
  std::ofstream(dir.path() + "/empty") << "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string input;
    std::string error;
  };
  // The last case offers "s3cret" on standard input without "-" as the file, so it also shows that
  // the stream is not used unasked.
  const Case cases[] = {
      {"file missing", dir.path() + "/missing", "",
       "--password-file " + dir.path() + "/missing cannot be read: No such file or directory"},
      {"a folder", dir.path(), "",
       "--password-file " + dir.path() + " cannot be read: it is a folder, not a file"},
      {"empty file", dir.path() + "/empty", "",
       "--password-file " + dir.path() + "/empty: the password is empty"},
      {"nothing on standard input", "-", "", "--password-file -: no password on standard input"},
      {"no source and no terminal", "", "s3cret\n",
       "missing --password or --password-file (and no terminal to ask for the password on)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions options = fromFile(c.file);
    std::istringstream in(c.input);
    std::string error;
    // A valid descriptor that is no terminal: the last case must be refused by what the descriptor
    // is, not because it is -1.
    const int notATerminal = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(readCorePassword(options, in, notATerminal, error));
    ::close(notATerminal);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(options.password.empty());
  }
}

TEST(CorePassword, GivenOnTheCommandLineNothingIsRead) {
  CoreOptions options = fromFile("");
  options.password = "given";
  options.passwordGiven = true;
  // Holds a different password, so taking it from here would show in the comparison below.
  std::istringstream in("other\n");
  std::string error;
  ASSERT_TRUE(readCorePassword(options, in, -1, error));
  EXPECT_EQ(options.password, "given");
}

// Everything the terminal's master side has shown until it is quiet for a
// moment.
std::string drain(int master, std::chrono::milliseconds quiet) {
  std::string shown;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The wait starts anew after each chunk, so quiet bounds the gap between outputs, not the
    // total time. A timeout (0) and an error (-1) both end the loop.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return shown;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return shown;
    shown.append(buf, static_cast<std::size_t>(n));
  }
}

// On a terminal: a question naming the account, the typed password never
// shown, echo back on afterwards.
TEST(CorePassword, AskedOnATerminalWithoutEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  CoreOptions options = fromFile("");
  std::string error;
  bool read = false;
  // The call blocks until a line is typed, so it runs in its own thread while the test plays the
  // user on the master side.
  std::thread asker([&] {
    std::istringstream unused;
    read = readCorePassword(options, unused, slave, error);
  });
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The question may arrive in pieces, so the search runs over all output gathered so far, for up
  // to 10 seconds.
  while (shown.find("Password for alice at https://127.0.0.1:8443: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    shown += drain(master, std::chrono::milliseconds(50));
  ASSERT_NE(shown.find("Password for alice at https://127.0.0.1:8443: "), std::string::npos) << shown;
  // The question is written after echo went off: typing now is not shown.
  ASSERT_EQ(::write(master, "typed-secret\n", 13), 13);
  // The thread writes read, error and options by reference; they are looked at only after it has
  // ended.
  asker.join();
  // Collects what came after the question, so that an echo of the password would be in shown when
  // it is searched.
  shown += drain(master, std::chrono::milliseconds(200));
  EXPECT_TRUE(read) << error;
  EXPECT_EQ(options.password, "typed-secret");
  EXPECT_EQ(shown.find("typed-secret"), std::string::npos) << shown;
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(master);
  ::close(slave);
}

}  // namespace
