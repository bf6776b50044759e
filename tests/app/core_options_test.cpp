// The command line of halvio-core: every option wherever it stands, values
// checked before anything is sent, the usage text.
#include "app/core/core_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/temp_dir.h"

namespace {

using halvio::test::TempDir;
using halvio::test::writeFile;

// A line that parses by itself, so a test that adds or removes one option can lay the result to
// that change. Each option stands directly before its value as a separate element, which without()
// relies on. An option already here has to be taken out before it is given another value, or the
// parser reports it as given twice.
const std::vector<std::string> kComplete = {"--cloud", "https://127.0.0.1:8443", "--user", "alice",
                                            "--password", "pw", "--connection-type", "wifi",
                                            "--data", "/tmp/halvio-data"};

// What one parse leaves behind, kept together so that a test can check the command and print the
// error as the reason when the command is not the expected one.
struct Parsed {
  CoreCommand command;
  CoreOptions options;
  std::string error;
};

// Builds an argument vector as main would receive it and hands it to the parser. The pointers
// borrow from args, often a temporary that is gone when the result is read, so the options have to
// hold text of their own.
Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"halvio-core"};
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  // The count includes the program name: {"--help"} gives 2. No null pointer closes the vector, so
  // the parser has to stop at the count.
  p.command = parseCoreOptions(static_cast<int>(argv.size()), argv.data(), p.options, p.error);
  return p;
}

// Works on a copy, so kComplete stays as it is for the next case. With atEnd false the additions
// go in front, which shows whether the place of an option matters; their own order is kept either
// way.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more,
                              bool atEnd = true) {
  args.insert(atEnd ? args.end() : args.begin(), more.begin(), more.end());
  return args;
}

// Drops the first occurrence of an option and the element after it. It fits only options written
// apart from their value: a flag would take its neighbour with it, and the "--name=value" form is
// not matched. An option that is absent leaves the line unchanged.
std::vector<std::string> without(std::vector<std::string> args, const std::string& option) {
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == option) {
      // Two elements go, the option and its value, so the option must not be the last one. The
      // erase invalidates the iterator, hence the break straight after it.
      args.erase(it, it + 2);
      break;
    }
  return args;
}

TEST(CoreOptions, ACompleteLineRunsWithEveryValueInPlace) {
  // Mixes the forms a line may take: values apart, a value after "=", and flags with no value that
  // are directly followed by another option.
  Parsed p = parse(with(kComplete, {"--ca", "ca.pem", "--device", "Home NAS", "--folder", "Public/a",
                                    "--download", "Public/a/f", "--offline-check", "--expect-media",
                                    "--timeout=2.5", "--log", "-"}));
  ASSERT_EQ(p.command, CoreCommand::Run) << p.error;
  EXPECT_EQ(p.options.cloudUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(p.options.caFile, "ca.pem");
  EXPECT_EQ(p.options.user, "alice");
  EXPECT_EQ(p.options.password, "pw");
  EXPECT_TRUE(p.options.passwordGiven);
  EXPECT_EQ(p.options.connectionType, Model::ConnectionWiFi);
  EXPECT_EQ(p.options.dataDir, "/tmp/halvio-data");
  EXPECT_EQ(p.options.device, "Home NAS");
  EXPECT_EQ(p.options.folder, "Public/a");
  EXPECT_EQ(p.options.download, "Public/a/f");
  EXPECT_TRUE(p.options.offlineCheck);
  EXPECT_TRUE(p.options.expectMedia);
  EXPECT_DOUBLE_EQ(p.options.timeoutSeconds, 2.5);
  EXPECT_EQ(p.options.logFile, "-");
}

// --stream goes with every step but the offline check (both read standard
// input to its end).
TEST(CoreOptions, StreamTakesAFileOfAShare) {
  // The value with a space is a single argument, as a shell passes it when quoted, and has to come
  // through uncut.
  Parsed p = parse(with(kComplete, {"--download", "Public/a/f", "--stream=Public/Holiday 2024/clip.mp4"}));
  ASSERT_EQ(p.command, CoreCommand::Run) << p.error;
  EXPECT_EQ(p.options.stream, "Public/Holiday 2024/clip.mp4");
  EXPECT_EQ(p.options.download, "Public/a/f");
  EXPECT_TRUE(parse(kComplete).options.stream.empty());
}

// Each peer-network service may be named alone; the others keep the
// product's defaults.
TEST(CoreOptions, PeerNetworkServicesEachReplaceTheirDefault) {
  Parsed p = parse(with(kComplete, {"--peer-control", "127.0.0.1:8443", "--peer-events=127.0.0.1:8100",
                                    "--peer-notify", "notify.example:443", "--peer-directory",
                                    "https://127.0.0.1:9443/peernetwork/services/MirelNetsWebServiceV2",
                                    "--peer-ca", "peer-ca.pem"}));
  ASSERT_EQ(p.command, CoreCommand::Run) << p.error;
  // True once peer services are named, false for the plain line below, so it tells a chosen
  // service from a default.
  EXPECT_TRUE(p.options.peerServicesGiven());
  EXPECT_EQ(p.options.peerEvents, "127.0.0.1:8100");
  EXPECT_EQ(p.options.peerCa, "peer-ca.pem");
  EXPECT_FALSE(parse(kComplete).options.peerServicesGiven());
  // The certificate option needs no service beside it; the control address then stays empty.
  Parsed alone = parse(with(kComplete, {"--peer-ca", "ca.pem"}));
  ASSERT_EQ(alone.command, CoreCommand::Run) << alone.error;
  EXPECT_EQ(alone.options.peerCa, "ca.pem");
  EXPECT_TRUE(alone.options.peerControl.empty());
}

TEST(CoreOptions, DefaultsFillWhatWasNotGiven) {
  Parsed p = parse(kComplete);
  ASSERT_EQ(p.command, CoreCommand::Run) << p.error;
  // Without --connection-type the program takes this computer's network.
  const Parsed computers = parse(without(kComplete, "--connection-type"));
  ASSERT_EQ(computers.command, CoreCommand::Run) << computers.error;
  EXPECT_FALSE(computers.options.connectionTypeGiven);
  // Derived from the data folder: "/tmp/halvio-data" and "/core.log", because the line has no
  // --log.
  EXPECT_EQ(p.options.logFile, "/tmp/halvio-data/core.log");
  EXPECT_DOUBLE_EQ(p.options.timeoutSeconds, 60);
  EXPECT_FALSE(p.options.offlineCheck);
}

// "--" alone at the end ends the options with nothing after them.
TEST(CoreOptions, AnEndOfOptionsWithNothingAfterItIsTaken) {
  EXPECT_EQ(parse(with(kComplete, {"--"})).command, CoreCommand::Run);
  // In front, "--" turns the whole complete line into plain arguments, starting with "--cloud",
  // and the program takes none.
  EXPECT_EQ(parse(with(kComplete, {"--"}, false)).command, CoreCommand::Error);  // the line's options are after it
}

TEST(CoreOptions, HelpWinsWhereverItStands) {
  // The required options are missing here, yet that is not reported: help is settled before
  // completeness is checked.
  EXPECT_EQ(parse({"--help"}).command, CoreCommand::Help);
  EXPECT_EQ(parse(with(kComplete, {"-h"})).command, CoreCommand::Help);
  EXPECT_EQ(parse({"--user", "alice", "--help"}).command, CoreCommand::Help);
  // Then the version, whatever else is wrong or missing.
  EXPECT_EQ(parse({"--version"}).command, CoreCommand::Version);
  // The unknown option comes first, so an error must not end the scan before a later --version or
  // --help has been seen.
  EXPECT_EQ(parse({"--bogus", "--version"}).command, CoreCommand::Version);
  // For the same reason --version may not return at once: a --help after it still wins.
  EXPECT_EQ(parse({"--version", "--help"}).command, CoreCommand::Help);
  EXPECT_NE(coreUsage().find("--password-file"), std::string::npos);
}

// Each row damages a line and expects one exact message. Where a required option gets a bad value,
// without() removes the good one first; otherwise the repeated option would be the error found.
TEST(CoreOptions, UsageErrorsNameTheirCause) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Compared in full, so a change of wording or quoting in the parser has to be made here too.
    std::string error;
  };
  const Case cases[] = {
      {"unknown option last", with(kComplete, {"--bogus"}), "unknown option --bogus"},
      {"unknown option first", with(kComplete, {"--bogus"}, false), "unknown option --bogus"},
      {"unknown option with a value", with(kComplete, {"--bogus=1"}), "unknown option --bogus"},
      {"single dash", with(kComplete, {"-x"}), "unknown option -x"},
      {"stray argument", with(kComplete, {"extra"}), "unexpected argument \"extra\""},
      // "--" ends the options; the program takes no argument after it.
      {"an argument after --", with(kComplete, {"--", "extra"}), "unexpected argument \"extra\""},
      {"an option after -- is an argument", with(kComplete, {"--", "--device"}),
       "unexpected argument \"--device\""},
      {"the help after -- is an argument", with(kComplete, {"--", "--help"}), "unexpected argument \"--help\""},
      {"value missing at the end", with(kComplete, {"--device"}), "missing value after --device"},
      {"flag with a value", with(kComplete, {"--offline-check=yes"}), "--offline-check takes no value"},
      {"help with a value", with(kComplete, {"--help=x"}), "--help takes no value"},
      {"a second download", with(kComplete, {"--download", "Public/a.txt", "--download=Public/b.txt"}),
       "--download is given twice; it takes one value"},
      {"a second device", with(kComplete, {"--device", "Home NAS", "--device", "Away NAS"}, false),
       "--device is given twice; it takes one value"},
      {"a second data folder", with(kComplete, {"--data", "/tmp/other"}),
       "--data is given twice; it takes one value"},
      {"no cloud", without(kComplete, "--cloud"), "missing --cloud"},
      {"no user", without(kComplete, "--user"), "missing --user"},
      {"no data", without(kComplete, "--data"), "missing --data"},
      {"two missing", without(without(kComplete, "--cloud"), "--data"), "missing --cloud and --data"},
      {"all three missing", without(without(without(kComplete, "--cloud"), "--user"), "--data"),
       "missing --cloud, --user and --data"},
      {"version with a value", with(kComplete, {"--version=2"}), "--version takes no value"},
      {"bad connection type",
       with(without(kComplete, "--connection-type"), {"--connection-type", "ethernet"}),
       "--connection-type must be wifi, cellular or none, not \"ethernet\""},
      {"cloud in clear", with(without(kComplete, "--cloud"), {"--cloud", "http://127.0.0.1:8080"}),
       "--cloud needs an https address, not \"http://127.0.0.1:8080\""},
      {"cloud without a host", with(without(kComplete, "--cloud"), {"--cloud", "https://"}),
       "--cloud needs an https address, not \"https://\""},
      {"two password sources", with(kComplete, {"--password-file", "pw.txt"}),
       "give either --password or --password-file, not both"},
      {"stream of a share", with(kComplete, {"--stream", "Public/"}),
       "--stream needs SHARE/PATH/FILE, not \"Public/\""},
      {"download of a share", with(kComplete, {"--download", "/Public"}),
       "--download needs SHARE/PATH/FILE, not \"/Public\""},
      {"stream and offline check", with(kComplete, {"--offline-check", "--stream", "Public/f"}),
       "--stream serves until standard input ends; it cannot be combined with --offline-check"},
      {"stream and the password on standard input",
       with(without(kComplete, "--password"), {"--password-file", "-", "--stream", "Public/f"}),
       "--stream serves until standard input ends; it cannot be combined with --password-file -"},
      {"peer directory in clear", with(kComplete, {"--peer-directory", "http://d/x"}),
       "--peer-directory needs an https address, not \"http://d/x\""},
      {"peer port out of range", with(kComplete, {"--peer-control", "a:65536"}),
       "--peer-control needs HOST:PORT, not \"a:65536\""},
      {"peer port missing", with(kComplete, {"--peer-events", "b"}),
       "--peer-events needs HOST:PORT, not \"b\""},
      {"peer host missing", with(kComplete, {"--peer-notify", ":3"}),
       "--peer-notify needs HOST:PORT, not \":3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.command, CoreCommand::Error);
    EXPECT_EQ(p.error, c.error);
  }
}

// Only a plain number of seconds within one second and one day: anything
// else (a value whose milliseconds overflow among them) is refused.
TEST(CoreOptions, TimeoutStaysWithinItsRange) {
  // Both ends belong to the range: 1 and 86400 are accepted.
  for (const char* good : {"1", "60", "2.5", "86400"}) {
    SCOPED_TRACE(good);
    Parsed p = parse(with(kComplete, {"--timeout", good}));
    EXPECT_EQ(p.command, CoreCommand::Run) << p.error;
    EXPECT_DOUBLE_EQ(p.options.timeoutSeconds, std::stod(good));
  }
  // Several of these pass a careless check. A nan compares false with both limits, so "below 1 or
  // above 86400" would not catch it; " 5" and "0x10" are numbers to strtod, and "10x" is one up to
  // its last character.
  for (const char* bad : {"0", "-5", "0.5", "86401", "1e300", "inf", "nan", "10x", " 5", "0x10"}) {
    SCOPED_TRACE(bad);
    Parsed p = parse(with(kComplete, {"--timeout", bad}));
    EXPECT_EQ(p.command, CoreCommand::Error);
    EXPECT_EQ(p.error, std::string("--timeout must be a number of seconds from 1 to 86400, not \"") + bad + "\"");
  }
}

// An empty value (an unset variable in a script) is refused, naming the
// option: left as it is, it would read as the option left out (the first
// device, the default folder, nothing downloaded) and the run would succeed.
TEST(CoreOptions, EveryEmptyValueIsRefusedNamingItsOption) {
  // The options that take a value; flags are left out, since they refuse one in any case. A new
  // option with a value belongs in this list.
  for (const char* option :
       {"--cloud", "--ca", "--user", "--password", "--password-file", "--data", "--log", "--device",
        "--folder", "--download", "--stream", "--timeout", "--connection-type", "--peer-control",
        "--peer-events", "--peer-notify", "--peer-directory", "--peer-ca"}) {
    for (bool inlineValue : {false, true}) {
      SCOPED_TRACE(std::string(option) + (inlineValue ? "=" : " ''"));
      // Takes out the good value where kComplete has one, so that the empty one is not a second.
      // For --ca and others not in kComplete this changes nothing.
      std::vector<std::string> args = without(kComplete, option);
      // The password has to go as well, or the line would name two password sources and fail for
      // that instead.
      if (std::string(option) == "--password-file") args = without(args, "--password");
      if (inlineValue) {
        args.push_back(std::string(option) + "=");
      } else {
        // An empty argument is still an argument, so this differs from a line that ends after the
        // option, which gives "missing value after".
        args.insert(args.end(), {option, ""});
      }
      Parsed p = parse(args);
      EXPECT_EQ(p.command, CoreCommand::Error);
      // Holds for --cloud, --user and --data too: given but empty is not reported as missing.
      EXPECT_EQ(p.error, std::string(option) + " is empty");
    }
  }
}

// The files the options name are checked before anything is sent: a file
// that cannot be read, or a folder, is named with its option and the cause.
TEST(CoreOptions, FilesThatCannotBeReadAreNamedWithTheirCause) {
  TempDir dir("halvio-options");
  const std::string pem = dir.path() + "/ca.pem";
  // One line of a certificate is enough, since the check accepts any file it can read and does not
  // judge the contents.
  writeFile(pem, "-----BEGIN CERTIFICATE-----\n", 0600);
  const std::string missing = dir.path() + "/missing.pem";
  struct Case {
    const char* option;
    std::string file;
    std::string error;  // empty: accepted
  };
  // The "-" row is accepted although no such file is made: for --password-file it means standard
  // input.
  const Case cases[] = {
      {"--ca", pem, ""},
      {"--ca", missing, "--ca " + missing + " cannot be read: No such file or directory"},
      {"--ca", dir.path(), "--ca " + dir.path() + " cannot be read: it is a folder, not a file"},
      {"--peer-ca", missing, "--peer-ca " + missing + " cannot be read: No such file or directory"},
      {"--peer-ca", dir.path(), "--peer-ca " + dir.path() + " cannot be read: it is a folder, not a file"},
      {"--password-file", dir.path(),
       "--password-file " + dir.path() + " cannot be read: it is a folder, not a file"},
      {"--password-file", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.file);
    std::vector<std::string> args = with(kComplete, {c.option, c.file});
    if (std::string(c.option) == "--password-file") args = without(args, "--password");
    Parsed p = parse(args);
    // Parsing succeeds even for the missing file and the folder, because looking at the disk is
    // left to checkOptionFiles. That call needs the options of a successful parse.
    ASSERT_EQ(p.command, CoreCommand::Run) << p.error;
    std::string error;
    // The result and the text must agree: true with the error left empty, false with the cause
    // filled in.
    EXPECT_EQ(checkOptionFiles(p.options, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(CoreOptions, PasswordMayComeLaterFromAFileOrTheTerminal) {
  // The file is only noted by name, so pw.txt need not exist, and passwordGiven stays false
  // because no password has been read yet.
  Parsed fromFile = parse(with(without(kComplete, "--password"), {"--password-file", "pw.txt"}));
  ASSERT_EQ(fromFile.command, CoreCommand::Run) << fromFile.error;
  EXPECT_FALSE(fromFile.options.passwordGiven);
  EXPECT_EQ(fromFile.options.passwordFile, "pw.txt");
  // Neither: the parse is complete; readCorePassword asks or refuses.
  Parsed neither = parse(without(kComplete, "--password"));
  EXPECT_EQ(neither.command, CoreCommand::Run) << neither.error;
  EXPECT_FALSE(neither.options.passwordGiven);
}

}  // namespace
