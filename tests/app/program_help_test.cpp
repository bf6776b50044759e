// The help of both programs: halvio-core and the application answer -h and
// --help with their usage and status 0, starting nothing (the application
// without a display to start on); an empty option value is a usage error.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

TEST(ProgramHelp, BothProgramsDescribeTheirOptionsWithoutStarting) {
  TempDir home("halvio-help");
  // No display: the application would fail to start were it started.
  const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb",
                                        "HALVIO_HOME=" + home.path() + "/home"};
  struct Case {
    std::string program;
    std::vector<std::string> texts;  // found in the usage
  };
  const Case cases[] = {
      {HALVIO_CORE_PROGRAM, {"usage: halvio-core ", "--download SHARE/PATH/FILE", "Exit status: 0", "docs/halvio-core.md"}},
      {HALVIO_APP_PROGRAM,
       {"usage: halvio ", "--network online", "--tour DIR", "--peer-ca FILE",
        "$HALVIO_HOME/config/halvio.conf", "Exit status: 0", "2 usage error, or the data folder is in use",
        "docs/application.md"}},
  };
  for (const Case& c : cases) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(c.program + " " + help);
      const CommandResult result =
          runCommandWithEnv({c.program, "--user", "alice", help}, env, {}, std::chrono::seconds(30));
      EXPECT_EQ(result.exitCode, 0) << result.output;
      for (const std::string& text : c.texts) EXPECT_NE(result.output.find(text), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(boost::filesystem::exists(home.path() + "/home")) << "a data folder was set up";
}

// Both programs say their version, the same one, wherever --version stands
// and whatever else is wrong, starting nothing (the application without a
// display to start on).
TEST(ProgramHelp, BothProgramsSayTheSameVersion) {
  TempDir home("halvio-version");
  const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb",
                                        "HALVIO_HOME=" + home.path() + "/home"};
  std::vector<std::string> versions;
  for (const char* program : {HALVIO_CORE_PROGRAM, HALVIO_APP_PROGRAM}) {
    const std::string name = boost::filesystem::path(program).filename().string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--bogus", "--version"}}) {
      SCOPED_TRACE(name + " " + args.front());
      std::vector<std::string> command = {program};
      command.insert(command.end(), args.begin(), args.end());
      const CommandResult result = runCommandWithEnv(command, env, {}, std::chrono::seconds(30));
      EXPECT_EQ(result.exitCode, 0) << result.output;
      ASSERT_EQ(result.output.rfind(name + " ", 0), 0u) << result.output;
      versions.push_back(result.output.substr(name.size()));
    }
  }
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0], " " HALVIO_PROJECT_VERSION " (build " HALVIO_PROJECT_BUILD ")\n");
  for (const std::string& version : versions) EXPECT_EQ(version, versions[0]);
  EXPECT_FALSE(boost::filesystem::exists(home.path() + "/home")) << "a data folder was set up";
}

// An unset variable in a script gives an empty value: refused, naming the
// option, where it would otherwise read as the option left out.
TEST(ProgramHelp, TheApplicationRefusesAnEmptyValue) {
  TempDir home("halvio-empty");
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HALVIO_HOME=" + home.path() + "/home",
                                        "XDG_RUNTIME_DIR=" + home.path()};
  for (const char* option : {"--user", "--device", "--ca-file", "--peer-ca"}) {
    SCOPED_TRACE(option);
    const CommandResult result =
        runCommandWithEnv({HALVIO_APP_PROGRAM, option, ""}, env, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find(std::string("halvio: ") + option + " is empty\n"), std::string::npos)
        << result.output;
  }
}

// Without a display the options are read all the same: each usage error is
// status 2 with its message, before the application would need a screen
// (Qt would abort the start with 134); nothing is set up.
TEST(ProgramHelp, TheApplicationReadsItsOptionsWithoutADisplay) {
  TempDir home("halvio-no-display");
  const std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=",
                                        "HALVIO_HOME=" + home.path() + "/home", "XDG_RUNTIME_DIR=" + home.path()};
  const std::string missing = home.path() + "/missing.pem";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "halvio: unknown option --bogus\n"},
      {{"--user", ""}, "halvio: --user is empty\n"},
      {{"--user"}, "halvio: missing value after --user\n"},
      {{"--network", "offline"}, "halvio: --network takes \"online\", not \"offline\"\n"},
      {{"--ca-file", missing}, "halvio: --ca-file " + missing + " cannot be read: No such file or directory\n"},
      {{"--cloud-url=http://127.0.0.1:8080"}, "halvio: --cloud-url needs an https address, not "
                                               "\"http://127.0.0.1:8080\"\n"},
      {{"--user", "alice", "--password-file", missing},
       "halvio: --password-file " + missing + " cannot be read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{HALVIO_APP_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult result = runCommandWithEnv(argv, env, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_EQ(result.output.rfind(c.error, 0), 0u) << result.output;
    EXPECT_NE(result.output.find("Try 'halvio --help'"), std::string::npos) << result.output;
  }
  EXPECT_FALSE(boost::filesystem::exists(home.path() + "/home")) << "a data folder was set up";
}

// A usage error of halvio-core says what is wrong, then the usage line and
// where the help is (status 2, nothing set up), as the application and the
// scripts do; "--" ends the options, and the program takes nothing after it.
TEST(ProgramHelp, HalvioCoreShowsItsUsageLineWithAUsageError) {
  TempDir home("halvio-core-usage");
  const std::string data = home.path() + "/data";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "halvio-core: unknown option --bogus\n"},
      {{"--user", "alice"}, "halvio-core: missing --cloud and --data\n"},
      {{"--cloud", "https://127.0.0.1:9", "--user", "alice", "--password", "pw", "--data", data, "--", "extra"},
       "halvio-core: unexpected argument \"extra\"\n"},
      {{"--cloud", "https://127.0.0.1:9", "--user", "alice", "--data", data, "--ca", home.path() + "/none.pem"},
       "halvio-core: --ca " + home.path() + "/none.pem cannot be read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv{HALVIO_CORE_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult result = runCommandWithEnv(argv, {}, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_EQ(result.output.rfind(c.error + "usage: halvio-core --cloud URL [--ca FILE] --user NAME\n", 0), 0u)
        << result.output;
    const std::string tail = "Try 'halvio-core --help' for more information.\n";
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail) << result.output;
  }
  EXPECT_FALSE(boost::filesystem::exists(data)) << "a data folder was set up";
}

// A help that cannot be written (a full disk) is a failure, as a failed
// write of standard output is for any command-line program.
TEST(ProgramHelp, AHelpThatCannotBeWrittenIsAFailure) {
  for (const std::string& program : {std::string(HALVIO_CORE_PROGRAM), std::string(HALVIO_APP_PROGRAM)}) {
    SCOPED_TRACE(program);
    const CommandResult result =
        runCommandWithEnv({"sh", "-c", "exec \"$0\" --help > /dev/full", program}, {"DISPLAY="}, {},
                          std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("cannot write the help to standard output"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace halvio::test
