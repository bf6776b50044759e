// The command lines of the benchmarks and scripts: -h and --help answer with
// the usage and status 0, starting and building nothing; a bad value is a
// usage error (status 2) that names its option.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_options.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

using bench::BenchArgs;
using bench::UsageError;

// Filled in by parse(). The starting values of runs and status lie outside what a good command
// line gives: runs is read with a lowest value of 1, so 0 means that --runs was never stored.
struct Parsed {
  int status = -1;  // what runBench returned
  long runs = 0;
  double delay = 0;
  bool udp = false;
  bool ran = false;  // the body ran to its end
};

// Takes args by value because it changes them: the program name goes in first, and only then are
// pointers to the strings collected. An insert after that could move the strings and leave argv
// pointing at freed memory.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "a_bench");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  p.status = bench::runBench("a_bench", "usage: a_bench [--runs N] [--delay MS] [--udp]\n",
                             static_cast<int>(argv.size()), argv.data(), [&] {
                               // Made inside the body, not before runBench, so that an error
                               // thrown while reading options passes through runBench, whose
                               // status the tests look at.
                               BenchArgs line(static_cast<int>(argv.size()), argv.data());
                               while (line.next()) {
                                 if (line.is("--runs"))
                                   p.runs = line.whole(1, 1000);
                                 else if (line.is("--delay"))
                                   p.delay = line.number(0, bench::kMaxDelayMs);
                                 else if (line.is("--udp"))
                                   p.udp = true;
                                 else
                                   line.unknown();
                               }
                               // Reached only when the loop has read the whole line. A bad value,
                               // an unknown option or a request for help leaves earlier, which is
                               // how a test tells "status 0, work done" from "status 0, help
                               // shown".
                               p.ran = true;
                               return 0;
                             });
  return p;
}

TEST(BenchOptions, ValuesAreCheckedAndNamed) {
  // The same options in both spellings, "--runs 7" and "--runs=7", and in a different order, must
  // give the same result. The first list spells out its type because the element type of the outer
  // braces is deduced from it; the bare lists then convert to it.
  for (const std::vector<std::string>& given : {std::vector<std::string>{"--runs", "7", "--delay", "2.5", "--udp"},
                                                {"--runs=7", "--udp", "--delay=2.5"}}) {
    Parsed good = parse(given);
    EXPECT_EQ(good.status, 0) << given.front();
    EXPECT_TRUE(good.ran);
    EXPECT_EQ(good.runs, 7);
    EXPECT_DOUBLE_EQ(good.delay, 2.5);
    EXPECT_TRUE(good.udp);
  }
  // Help also wins after a valid option: "--runs 3 -h" ends with status 0, and the body must still
  // not reach its end.
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"--runs", "3", "-h"}}) {
    Parsed p = parse(help);
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.ran);
  }
  // The limits are probed from just outside: 0 and 1001 for a range of 1 to 1000, and 10000.5 for
  // a highest delay of 10000. "nan" needs its own case because it compares false with both limits,
  // so a test for "too small or too large" alone would let it through. A flag given a value
  // (--udp=1) and a stray word are refused too.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--runs", "x"},
                                              {"--runs", ""},
                                              {"--runs", "0"},
                                              {"--runs", "1001"},
                                              {"--runs", "-3"},
                                              {"--runs"},
                                              {"--delay", "-1"},
                                              {"--delay", "nan"},
                                              {"--delay", "99999999999"},
                                              {"--delay=10000.5"},
                                              {"--runs="},
                                              {"--runs=1001"},
                                              {"--udp=1"},
                                              {"--bogus", "1"},
                                              {"stray"}}) {
    Parsed p = parse(bad);
    EXPECT_EQ(p.status, 2) << bad.front();
    EXPECT_FALSE(p.ran);
  }
  try {
    // Called directly, since parse() hands back only a status and the wording of the error would
    // be lost. EXPECT_STREQ then holds the message to its full text, with the option, the range
    // and the value as typed.
    bench::wholeValue("--runs", "x", 1, 1000);
    ADD_FAILURE() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--runs needs a whole number from 1 to 1000, not \"x\"");
  }
  try {
    // With no upper limit given, the message says "of 0 or more"; the next block passes
    // kMaxDelayMs and expects "from 0 to 10000" instead.
    bench::numberValue("--one-way-delay-ms", "-1", 0);
    ADD_FAILURE() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--one-way-delay-ms needs a number of 0 or more, not \"-1\"");
  }
  try {
    bench::numberValue("--one-way-delay-ms", "99999999999", 0, bench::kMaxDelayMs);
    ADD_FAILURE() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--one-way-delay-ms needs a number from 0 to 10000, not \"99999999999\"");
  }
  EXPECT_EQ(parse({"--udp=1"}).status, 2);

  // An option takes one value: a second is refused, never taken in silence
  // in the first one's place; one made to be given again adds each value.
  for (const std::vector<std::string>& twice :
       {std::vector<std::string>{"--runs=5", "--runs=7"}, {"--runs", "5", "--delay", "1", "--runs", "5"}}) {
    // The second list repeats the same value, 5, with another option in between: a repeat is
    // refused even when it changes nothing and does not follow directly.
    EXPECT_EQ(parse(twice).status, 2) << twice.back();
    // The line is built again by hand so that the exception can be caught here and its text
    // compared; runBench would have turned it into a status.
    std::vector<std::string> args = twice;
    args.insert(args.begin(), "a_bench");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    BenchArgs line(static_cast<int>(argv.size()), argv.data());
    // text() is used for each option whatever its name, so no range check can fail first and the
    // repeat is the only thing left to complain about.
    try {
      while (line.next()) line.text();
      ADD_FAILURE() << "no error";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "--runs is given twice; it takes one value");
    }
  }
  // Both spellings of a repeatable option whose values contain an equals sign themselves.
  // "--smbd-option=b = 2" must be split at its first "=" only, giving "b = 2".
  std::vector<std::string> lines = {"a_bench", "--smbd-option", "a = 1", "--smbd-option=b = 2"};
  std::vector<char*> argv;
  for (std::string& a : lines) argv.push_back(a.data());
  BenchArgs line(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> taken;
  while (line.next()) taken.push_back(line.repeatableText());
  EXPECT_EQ(taken, (std::vector<std::string>{"a = 1", "b = 2"}));
}

// Makes a path below HALVIO_SOURCE_DIR, or below the current folder when that is not set:
// source("scripts/run") is then "./scripts/run", which works only if the test is started from the
// top of the source tree.
std::string source(const std::string& path) {
  const char* root = std::getenv("HALVIO_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + path;
}

// Each program and script with --help: status 0, its usage, and no build
// folder made (the benches' and ThreadSanitizer's point at a fresh path).
TEST(ScriptAndBenchHelp, EveryProgramAndScriptAnswersHelpStartingNothing) {
  TempDir dir("halvio-help");
  // Only a name inside the fresh folder; the test never creates it. If it exists after a run, the
  // program or script made it.
  const std::string untouched = dir.path() + "/not-made";
  // The build folder variables share one path, so a single exists() check covers whichever of them
  // a script reads.
  const std::vector<std::string> env = {"HALVIO_BENCH_BUILD=" + untouched, "HALVIO_TSAN_BUILD=" + untouched,
                                        "HALVIO_FUZZ_BUILD=" + untouched, "HALVIO_RUN_BUILD=" + untouched};
  // The usage text ends in a space in each entry, so that a longer program name starting with the
  // same letters does not match.
  struct Program {
    std::vector<std::string> command;
    std::string usage;  // found in what it prints
  };
  // Programs are given by the paths the build defines, scripts through their interpreter and
  // source(), so a script needs no execute permission to be tested.
  std::vector<Program> programs = {
      {{HALVIO_SMBBENCH}, "usage: smbbench "},
      {{HALVIO_COREBENCH}, "usage: corebench "},
      {{HALVIO_LINK_BENCH}, "usage: link_bench "},
      {{HALVIO_DELAY_RELAY}, "usage: delay_relay "},
      {{HALVIO_SMB_VS_SMBCLIENT}, "usage: smb_vs_smbclient "},
      {{HALVIO_STREAMING_VS_SMB}, "usage: streaming_vs_smb "},
      {{HALVIO_TUNNEL_SMB_BENCH}, "usage: tunnel_smb_bench "},
      {{"python3", source("scripts/layers")}, "usage: scripts/layers "},
  };
  // A script's usage is the comment at its top, which shows how it is called.
  for (const char* script :
       {"scripts/testbed", "scripts/test-tsan", "scripts/test", "scripts/run", "scripts/fuzz",
        "scripts/setup", "scripts/build-progress", "bench/smb-vs-smbclient", "bench/streaming-vs-smb",
        "bench/tunnel-smb", "bench/tunnel-e2e", "bench/gui-stalls", "bench/photo-backup"})
    programs.push_back({{"bash", source(script)}, std::string(script) + " "});
  // Not const: the help option is pushed onto the command for a run and popped again after it.
  for (Program& program : programs) {
    for (const char* help : {"--help", "-h"}) {
      program.command.push_back(help);
      // With the option now last, the element before it is the program or script: index 0 of
      // {smbbench, --help}, index 1 of {bash, scripts/run, --help}.
      SCOPED_TRACE(program.command[program.command.size() - 2] + " " + help);
      const CommandResult result = runCommandWithEnv(program.command, env, {}, std::chrono::seconds(30));
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find(program.usage), std::string::npos) << result.output;
      // Checked after each run, not once at the end, so that the trace names the script which made
      // the folder.
      EXPECT_FALSE(boost::filesystem::exists(untouched)) << "something was built or started";
      // Without this the second round would run "--help -h" and prove nothing about -h alone. The
      // checks above are EXPECT, which carry on after a failure, so this line is still reached.
      program.command.pop_back();
    }
  }
}

// A bad value names its option and is a usage error, before anything starts.
TEST(ScriptAndBenchHelp, BadValuesNameTheirOption) {
  // The error is searched for anywhere in the output, so an entry may leave out the program name
  // in front or stop before the end, as "from 1 to " does for --mib.
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  // In a list the message must name the bad item, not the list: "5,x" gives "x". "--help-me" must
  // not pass for --help, and after a good "--runs=5" the error must be about the next option.
  // Positional arguments are called by their usage names, such as MIB and TARGET_PORT.
  const Case cases[] = {
      {{HALVIO_STREAMING_VS_SMB, "--runs", "x"},
       "streaming_vs_smb: --runs needs a whole number from 1 to 1000, not \"x\""},
      {{HALVIO_SMB_VS_SMBCLIENT, "smbbench", "--mib", "0"},
       "smb_vs_smbclient: --mib needs a whole number from 1 to "},
      {{HALVIO_SMB_VS_SMBCLIENT, "smbbench", "--delays", "5,x"},
       "--delays needs a number from 0 to 10000, not \"x\""},
      {{HALVIO_SMB_VS_SMBCLIENT, "smbbench", "--help-me"}, "smb_vs_smbclient: unknown option --help-me"},
      {{HALVIO_TUNNEL_SMB_BENCH, "--one-way-delay-ms", "soon"},
       "--one-way-delay-ms needs a number from 0 to 10000"},
      {{HALVIO_TUNNEL_SMB_BENCH, "--one-way-delay-ms=99999999999"},
       "tunnel_smb_bench: --one-way-delay-ms needs a number from 0 to 10000, not \"99999999999\""},
      {{HALVIO_STREAMING_VS_SMB, "--runs=5", "--mib=x"},
       "streaming_vs_smb: --mib needs a whole number from 1 to 1048576, not \"x\""},
      {{HALVIO_LINK_BENCH, "lots"}, "link_bench: MIB needs a whole number"},
      {{HALVIO_DELAY_RELAY, "127.0.0.1", "127.0.0.1", "http", "5"},
       "delay_relay: TARGET_PORT needs a whole number"},
      {{HALVIO_SMBBENCH, "list", "smb://a:b@127.0.0.1/"}, "smbbench: unknown command \"list\""},
      {{HALVIO_COREBENCH, "get", "smb://a:b@127.0.0.1/S/f"}, "corebench: get takes 2 arguments"},
  };
  for (const Case& c : cases) {
    // command[1] may be read unchecked because each entry above has at least two elements; a new
    // entry with the program alone would break this.
    SCOPED_TRACE(c.command.front() + " " + c.command[1]);
    const CommandResult result = runCommand(c.command, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("usage:"), std::string::npos) << result.output;
  }
}

// A bench script checks its options before it configures, builds or starts
// anything, and a usage error shows the script's own usage, not its inner
// program's.
TEST(ScriptAndBenchHelp, BenchScriptsCheckTheirOptionsBeforeBuilding) {
  TempDir dir("halvio-bench-options");
  const std::string untouched = dir.path() + "/not-made";
  // The first element of args is the script's path from the source root, the rest are its
  // arguments. The short path is kept because the usage line is expected to show it.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The 20-digit value does not fit in 64 bits, which is what bash arithmetic works with, so it
  // shows that a range check holds for numbers that would wrap around. The limits differ between
  // scripts: --photos may be 0 for gui-stalls but not for photo-backup, where it is a list and ","
  // holds no count at all.
  const Case cases[] = {
      {{"bench/streaming-vs-smb", "--runs", "x"}, "streaming-vs-smb: --runs needs a whole number from 1 to 1000, not \"x\""},
      {{"bench/streaming-vs-smb", "--runs", "5000"},
       "streaming-vs-smb: --runs needs a whole number from 1 to 1000, not \"5000\""},
      {{"bench/streaming-vs-smb", "--runs", "99999999999999999999"},
       "streaming-vs-smb: --runs needs a whole number from 1 to 1000, not \"99999999999999999999\""},
      {{"bench/smb-vs-smbclient", "--mib"}, "smb-vs-smbclient: missing value after --mib"},
      {{"bench/smb-vs-smbclient", "--corebench", "x"}, "smb-vs-smbclient: unknown option --corebench"},
      {{"bench/tunnel-e2e", "--udp", "--one-way-delay-ms", "soon"},
       "tunnel-e2e: --one-way-delay-ms needs a number from 0 to 10000, not \"soon\""},
      {{"bench/tunnel-e2e", "--one-way-delay-ms", "99999999999"},
       "tunnel-e2e: --one-way-delay-ms needs a number from 0 to 10000, not \"99999999999\""},
      {{"bench/tunnel-e2e", "--udp=yes"}, "tunnel-e2e: --udp takes no value"},
      // --runs=5 is taken: the error is the next option's.
      {{"bench/streaming-vs-smb", "--runs=5", "--mib=0"},
       "streaming-vs-smb: --mib needs a whole number from 1 to 1048576, not \"0\""},
      {{"bench/streaming-vs-smb", "--runs=5000"},
       "streaming-vs-smb: --runs needs a whole number from 1 to 1000, not \"5000\""},
      {{"bench/tunnel-smb", "--one-way-delay-ms=2.5", "--mib="},
       "tunnel-smb: --mib needs a whole number from 1 to 1048576, not \"\""},
      {{"bench/tunnel-smb", "--bogus"}, "tunnel-smb: unknown option --bogus"},
      {{"bench/gui-stalls", "--turns", "0"}, "gui-stalls: --turns needs a whole number from 1 to 1000, not \"0\""},
      {{"bench/gui-stalls", "--photos", "many"}, "gui-stalls: --photos needs a whole number from 0 to 1000000, not \"many\""},
      // Given twice, as halvio-core and scripts/run refuse it; --smbd-option
      // is made to be given again: the error is the option after it.
      {{"bench/tunnel-e2e", "--runs=5", "--runs=7"}, "tunnel-e2e: --runs is given twice; it takes one value"},
      {{"bench/gui-stalls", "--turns", "3", "--files", "9", "--turns=3"},
       "gui-stalls: --turns is given twice; it takes one value"},
      {{"bench/smb-vs-smbclient", "--smbd-option", "max mux = 1", "--smbd-option=x = 2", "--runs", "0"},
       "smb-vs-smbclient: --runs needs a whole number from 1 to 1000, not \"0\""},
      // Lists: each value in its range, as the inner program checks them.
      {{"bench/photo-backup", "--photos", "300,abc"},
       "photo-backup: --photos needs a whole number from 1 to 1000000, not \"abc\""},
      {{"bench/photo-backup", "--large-mib", "0", "--photos=,"}, "photo-backup: --photos needs at least one count"},
      {{"bench/photo-backup", "--photos", "300,0"},
       "photo-backup: --photos needs a whole number from 1 to 1000000, not \"0\""},
      {{"bench/smb-vs-smbclient", "--delays", "0,5,soon"},
       "smb-vs-smbclient: --delays needs a number from 0 to 10000, not \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The path is resolved through source() and run by bash; the arguments are copied from the
    // second element on, so the script's own name is not passed twice.
    std::vector<std::string> command = {"bash", source(c.args.front())};
    command.insert(command.end(), c.args.begin() + 1, c.args.end());
    const CommandResult result =
        runCommandWithEnv(command, {"HALVIO_BENCH_BUILD=" + untouched}, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    // rfind with position 0 can match only at the very start, so 0 means that the output begins
    // with the error. The added newline makes the line end there as well, so nothing may be
    // printed before the error or after it on its line.
    EXPECT_EQ(result.output.rfind(c.error + "\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("usage: " + c.args.front() + " "), std::string::npos) << result.output;
    // The search is case-sensitive: only the word in capitals is refused, and lower-case names
    // such as smb-vs-smbclient in the script's own usage do not trip it.
    EXPECT_EQ(result.output.find("SMBBENCH"), std::string::npos) << result.output;
    EXPECT_FALSE(boost::filesystem::exists(untouched)) << "something was configured or built";
  }
}

// The scripts say what was wrong with their command line, with status 2,
// before anything is installed, configured or built.
TEST(ScriptAndBenchHelp, ScriptsNameWhatIsWrongWithTheirCommandLine) {
  TempDir dir("halvio-script-options");
  const std::string untouched = dir.path() + "/not-made";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Two testbed entries give a wrong order or a wrong option around BUILD_DIR, and one passes the
  // untouched path as that folder, so a script that went ahead with it would be noticed. The
  // prefix of the message is not uniform: "fuzz:" and "run:", but "scripts/test:".
  const Case cases[] = {
      {{"scripts/fuzz", "--bogus-xyz"}, "fuzz: unknown option --bogus-xyz"},
      {{"scripts/fuzz", "2", "url", "--bogus"}, "fuzz: unknown option --bogus"},
      {{"scripts/fuzz", "soon"}, "fuzz: MINUTES comes first, a whole number of minutes, not \"soon\""},
      {{"scripts/fuzz", "1", "no_such_parser"}, "fuzz: no fuzz target \"no_such_parser\""},
      {{"scripts/testbed", "--bogus-xyz"}, "testbed: unknown option --bogus-xyz"},
      {{"scripts/testbed", "--core"}, "testbed: BUILD_DIR comes before --core"},
      {{"scripts/testbed", untouched, "--bogus"}, "testbed: unknown option --bogus"},
      {{"scripts/run", "--bogus"}, "run: unknown option --bogus"},
      {{"scripts/run", "--tour", "--core"}, "run: --tour and --core are alternatives; give one of them"},
      {{"scripts/test", "--bogus-xyz"}, "scripts/test: unknown ctest option --bogus-xyz"},
      {{"scripts/test", "-R"}, "scripts/test: missing value after -R"},
      // "--" ends the options; ctest takes nothing after it.
      {{"scripts/test", "--", "Url"}, "scripts/test: unexpected argument \"Url\""},
      {{"scripts/test-tsan", "stray"}, "scripts/test-tsan: unexpected argument \"stray\""},
  };
  for (const Case& c : cases) {
    // As above, args[1] relies on each entry having at least one argument after the script.
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    std::vector<std::string> command = {"bash", source(c.args.front())};
    command.insert(command.end(), c.args.begin() + 1, c.args.end());
    const CommandResult result = runCommandWithEnv(
        command,
        {"HALVIO_FUZZ_BUILD=" + untouched, "HALVIO_RUN_BUILD=" + untouched, "HALVIO_TEST_BUILD=" + untouched,
         "HALVIO_TSAN_BUILD=" + untouched},
        {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    // No newline is added here, unlike in the bench script test: the output must begin with this
    // text, but its first line may go on after it.
    EXPECT_EQ(result.output.rfind(c.error, 0), 0u) << result.output;
    // The leading newline requires the usage to start a line of its own below the error; a usage
    // printed first would not match.
    EXPECT_NE(result.output.find("\nusage: " + c.args.front() + " "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Try '" + c.args.front() + " --help' for more information."), std::string::npos)
        << result.output;
    EXPECT_FALSE(boost::filesystem::exists(untouched)) << "something was configured or built";
  }
}

// scripts/run takes one of its alternatives (--serve, --tour, --core), once:
// two of them are refused, never the last one taken, before anything is
// installed, built or started.
TEST(ScriptAndBenchHelp, RunTakesOneOfItsAlternatives) {
  TempDir dir("halvio-run-options");
  const std::string untouched = dir.path() + "/not-made";
  // Here args holds the arguments only, as the script is scripts/run in each case.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The two names appear in the order given: "--core --tour" and, in the test before, "--tour
  // --core" expect different texts. The same option twice has its own message, and with --serve
  // and --core the conflict is reported although valid-looking options follow "--".
  const Case cases[] = {
      {{"--core", "--tour"}, "run: --core and --tour are alternatives; give one of them"},
      {{"--serve", "--core", "--", "--timeout", "5"}, "run: --serve and --core are alternatives; give one of them"},
      {{"--tour", "--tour"}, "run: --tour is given twice"},
      {{"--tour", "--", "--timeout", "5"}, "run: options after -- are for halvio-core (--core)"},
      {{"--bogus"}, "run: unknown option --bogus"},
  };
  for (const Case& c : cases) {
    // "--bogus" stands alone, so a second argument is added to the trace only when there is one.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<std::string> command = {"bash", source("scripts/run")};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const CommandResult result =
        runCommandWithEnv(command, {"HALVIO_RUN_BUILD=" + untouched}, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_EQ(result.output.rfind(c.error + "\n", 0), 0u) << result.output;
    EXPECT_FALSE(boost::filesystem::exists(untouched)) << "something was built or started";
  }
}

}  // namespace
}  // namespace halvio::test
