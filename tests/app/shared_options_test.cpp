// The two programs read their command lines with one reader: the same rules
// and the same messages for the options they share (the application's
// --cloud-url and --ca-file are halvio-core's --cloud and --ca), and the
// files they name checked before anything starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/core/app_options.h"
#include "app/core/core_options.h"
#include "app/core/core_password.h"
#include "app/core/option_reader.h"
#include "peers/temp_dir.h"

namespace {

using halvio::test::TempDir;
using halvio::test::writeFile;

// The vector borrows its pointers from program and args, so both must outlive it: pass a named
// vector, not a temporary. No null pointer is added at the end, so the parsers have to go by the
// count passed with it.
std::vector<const char*> argvOf(const char* program, const std::vector<std::string>& args) {
  std::vector<const char*> argv{program};
  for (const auto& a : args) argv.push_back(a.c_str());
  return argv;
}

// The first usage error of halvio-core for a complete line plus args: what
// the program checks before anything is sent, in its order.
std::string coreError(const std::vector<std::string>& args, CoreOptions* parsed = nullptr) {
  const std::pair<std::string, std::string> complete[] = {{"--cloud", "https://127.0.0.1:8443"},
                                                          {"--user", "alice"},
                                                          {"--connection-type", "wifi"},
                                                          {"--data", "/tmp/halvio-data"}};
  // An option args give takes the place of the line's own (one given twice
  // is a usage error).
  const auto given = [&](const std::string& option) {
    for (const auto& a : args)
      if (a == option || a.rfind(option + "=", 0) == 0) return true;
    return false;
  };
  // The line's own options come first and args last, so that a case made of a bare "--user" still
  // ends the line and meets "missing value after --user" instead of taking the next option as its
  // value.
  std::vector<std::string> line;
  for (const auto& option : complete)
    if (!given(option.first)) line.insert(line.end(), {option.first, option.second});
  // The prefix covers --password and --password-file in both spellings. Without this check, "pw"
  // would stand beside the password file that a case names, and the case would no longer test the
  // file alone.
  bool passwordSource = false;
  for (const auto& a : args) passwordSource = passwordSource || a.rfind("--password", 0) == 0;
  if (!passwordSource) line.insert(line.end(), {"--password", "pw"});
  line.insert(line.end(), args.begin(), args.end());
  const std::vector<const char*> argv = argvOf("halvio-core", line);
  CoreOptions options;
  std::string error;
  // Three steps follow one another, and the first that fails gives the message: the line is
  // parsed, then the named files are checked, then the password is read. A command other than Run
  // also returns here, with whatever text error holds.
  if (parseCoreOptions(static_cast<int>(argv.size()), argv.data(), options, error) != CoreCommand::Run)
    return error;
  if (!checkOptionFiles(options, error)) return error;
  // The stream is empty, so the password has to come from the line or from the file it names.
  std::istringstream in;
  if (!readCorePassword(options, in, -1, error)) return error;
  // Copied only once all three steps have passed; after an error the caller's object is left as it
  // was.
  if (parsed) *parsed = options;
  return {};
}

// Unlike coreError this adds nothing to args, so a case has to bring whatever else the application
// needs. There are no separate steps for files and password either: parseAppOptions is expected to
// report their errors itself and to fill in the password.
std::string appError(const std::vector<std::string>& args, AppOptions* parsed = nullptr) {
  const std::vector<const char*> argv = argvOf("halvio", args);
  AppOptions options;
  std::string error;
  if (parseAppOptions(static_cast<int>(argv.size()), argv.data(), options, error) != CoreCommand::Run) return error;
  if (parsed) *parsed = options;
  return {};
}

// "{cloud}" and "{ca}" stand for the program's own name of the option.
std::string named(std::string text, bool core) {
  // The search begins again from the start after each replacement and ends because no option name
  // contains a placeholder. "{ca} /x cannot be read" becomes "--ca /x cannot be read" for
  // halvio-core and "--ca-file /x cannot be read" for the application.
  const std::pair<std::string, std::string> names[] = {{"{cloud}", core ? "--cloud" : "--cloud-url"},
                                                       {"{ca}", core ? "--ca" : "--ca-file"}};
  for (const auto& name : names)
    for (std::size_t at; (at = text.find(name.first)) != std::string::npos;)
      text.replace(at, name.first.size(), name.second);
  return text;
}

// Returns a new list, so that the same case can be named once for each program.
std::vector<std::string> named(const std::vector<std::string>& args, bool core) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(named(a, core));
  return out;
}

TEST(SharedOptions, BothProgramsRefuseAlikeWithTheSameMessage) {
  TempDir dir("halvio-shared-options");
  const std::string missing = dir.path() + "/missing.pem";
  const std::string empty = dir.path() + "/empty.txt";
  // A lone line end, so the file exists and can be read but holds no password: that tells "the
  // password is empty" apart from "cannot be read".
  writeFile(empty, "\n", 0600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The messages stand without the program's name in front, as the parsers hand them back. With
  // two password files the first is missing and the second empty, yet the expected error is the
  // repetition: it has to be found before either file is judged.
  const Case cases[] = {
      {"unknown option", {"--bogus"}, "unknown option --bogus"},
      {"unknown option with a value", {"--bogus=1"}, "unknown option --bogus"},
      {"single dash", {"-x"}, "unknown option -x"},
      {"value missing at the end", {"--user"}, "missing value after --user"},
      {"empty value", {"--user", ""}, "--user is empty"},
      {"empty value after '='", {"--device="}, "--device is empty"},
      {"an option twice", {"--device", "a", "--device=b"}, "--device is given twice; it takes one value"},
      {"a password file twice",
       {"--password-file", missing, "--password-file", empty},
       "--password-file is given twice; it takes one value"},
      {"a value for the help", {"--help=x"}, "--help takes no value"},
      {"empty peer CA", {"--peer-ca", ""}, "--peer-ca is empty"},
      {"CA missing", {"{ca}", missing}, "{ca} " + missing + " cannot be read: No such file or directory"},
      {"CA a folder",
       {"{ca}=" + dir.path()},
       "{ca} " + dir.path() + " cannot be read: it is a folder, not a file"},
      {"peer CA missing",
       {"--peer-ca", missing},
       "--peer-ca " + missing + " cannot be read: No such file or directory"},
      {"password file missing",
       {"--password-file", missing},
       "--password-file " + missing + " cannot be read: No such file or directory"},
      {"password file empty",
       {"--password-file", empty},
       "--password-file " + empty + ": the password is empty"},
      {"cloud in clear",
       {"{cloud}", "http://127.0.0.1:8080"},
       "{cloud} needs an https address, not \"http://127.0.0.1:8080\""},
      {"cloud without a host", {"{cloud}", "https://"}, "{cloud} needs an https address, not \"https://\""},
      {"cloud with a fragment",
       {"{cloud}", "https://h:9443/#frag"},
       "{cloud} carries a fragment (\"#frag\"); give the address without it"},
      {"cloud with a query",
       {"{cloud}", "https://h:9443?x=1"},
       "{cloud} carries a query (\"?x=1\"); give the address without it"},
      {"cloud with user information",
       {"{cloud}", "https://user:pw@h/"},
       "{cloud} carries a user name or password (before '@'); give the address without it"},
      {"cloud port out of range", {"{cloud}", "https://127.0.0.1:99999"},
       "{cloud} has no valid port (\"99999\"): give a number from 1 to 65535"},
      {"cloud port 0", {"{cloud}", "https://127.0.0.1:0/"},
       "{cloud} has no valid port (\"0\"): give a number from 1 to 65535"},
      {"cloud port with more after a blank", {"{cloud}", "https://127.0.0.1:8443 x"},
       "{cloud} has no valid port (\"8443 x\"): give a number from 1 to 65535"},
      {"cloud host with a blank", {"{cloud}", "https://cloud example:8443"},
       "{cloud} is not a valid address (\"cloud example:8443\" is no host and port)"},
      {"cloud IPv6 address unclosed", {"{cloud}", "https://[::1:8443/"},
       "{cloud} has an IPv6 address without its closing ']' (\"[::1:8443\")"},
      {"peer directory port 0", {"--peer-directory", "https://d:0/x"},
       "--peer-directory has no valid port (\"0\"): give a number from 1 to 65535"},
      {"peer directory in clear", {"--peer-directory", "http://d/x"},
       "--peer-directory needs an https address, not \"http://d/x\""},
      {"peer directory with a query",
       {"--peer-directory", "https://d/x?y"},
       "--peer-directory carries a query (\"?y\"); give the address without it"},
      {"peer port out of range",
       {"--peer-control", "a:65536"},
       "--peer-control needs HOST:PORT, not \"a:65536\""},
      {"peer host missing", {"--peer-notify=:3"}, "--peer-notify needs HOST:PORT, not \":3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreError(named(c.args, true)), named(c.error, true));
    std::vector<std::string> app = named(c.args, false);
    // The application refuses a password file without --user, which would hide the error the case
    // is about. halvio-core needs no such help, since coreError already puts "--user alice" on its
    // line. The pair goes in front so that the case's own arguments keep their order and their
    // place at the end.
    if (c.args.front() == "--password-file") app.insert(app.begin(), {"--user", "alice"});
    EXPECT_EQ(appError(app), named(c.error, false));
  }
}

// An IPv6 address in brackets is a host (RFC 3986 3.2.2), with or without a
// port.
TEST(SharedOptions, ACloudAddressMayBeAnIpv6AddressInBrackets) {
  for (const std::string address : {"https://[::1]:8443", "https://[::1]/base", "https://[fe80::1]:9443/"}) {
    SCOPED_TRACE(address);
    // The check gets a copy that is compared with the address afterwards: one whose scheme is
    // already in lower case must come back unchanged.
    std::string value = address, error;
    EXPECT_TRUE(checkHttpsAddress("--cloud", value, error)) << error;
    EXPECT_EQ(address, value);
  }
}

TEST(SharedOptions, BothProgramsTakeValuesAfterAnEqualsSignAndTheSchemeInAnyCase) {
  TempDir dir("halvio-shared-options");
  const std::string password = dir.path() + "/password";
  // Both characters of the line end have to go: the password expected below is "s3cret", without
  // the carriage return.
  writeFile(password, "s3cret\r\n", 0600);
  CoreOptions core;
  // An empty string means no error. It is asserted because core is filled only then, and the
  // checks below would otherwise compare default values.
  ASSERT_EQ(coreError({"--user=bob", "--cloud=HTTPS://Cloud.Example:9443/base", "--password-file=" + password,
                       "--peer-directory", "HttpS://d.example/ws"},
                      &core),
            "");
  EXPECT_EQ(core.user, "bob");
  // Only the scheme is put in lower case; the host keeps its capitals and the port and path stay
  // as given.
  EXPECT_EQ(core.cloudUrl, "https://Cloud.Example:9443/base");
  EXPECT_EQ(core.password, "s3cret");
  EXPECT_EQ(core.peerDirectory, "https://d.example/ws");
  AppOptions app;
  // "--" ends the options and is no file itself, so "--second.txt" after it is taken as a file
  // name instead of being refused as an unknown option.
  ASSERT_EQ(appError({"--user=bob", "--cloud-url=HTTPS://Cloud.Example:9443/base", "--password-file=" + password,
                      "--peer-directory", "HttpS://d.example/ws", "first.txt", "--", "--second.txt", "third.txt"},
                     &app),
            "");
  EXPECT_EQ(app.user, "bob");
  EXPECT_EQ(app.cloudUrl, "https://Cloud.Example:9443/base");
  EXPECT_EQ(app.password, "s3cret");
  EXPECT_EQ(app.peer.peerDirectory, "https://d.example/ws");
  // Every file handed in, in order, each on its own.
  EXPECT_EQ(app.files, (std::vector<std::string>{"first.txt", "--second.txt", "third.txt"}));
}

// Rules about options that depend on each other, which only the application has: the tour needs a
// user and a password file, a password file needs a user, and --device, --share and --folder need
// the tour.
TEST(SharedOptions, TheApplicationsOwnRules) {
  TempDir dir("halvio-shared-options");
  const std::string password = dir.path() + "/password";
  writeFile(password, "pw\n", 0600);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--network", "offline"}, "--network takes \"online\", not \"offline\""},
      {{"--tour", dir.path()}, "--tour needs --user and --password-file"},
      {{"--password-file", password}, "--password-file needs --user"},
      {{"--device", "Home NAS"}, "--device names what the tour opens; it needs --tour DIR"},
      {{"--user", "alice", "--password-file", password, "--share=Public"},
       "--share names what the tour opens; it needs --tour DIR"},
      {{"--folder", "Documents", "first.txt"}, "--folder names what the tour opens; it needs --tour DIR"},
      {{"--tour", dir.path(), "--user", "alice", "--password-file", password, "--network=online"}, ""},
  };
  // The last case expects an empty error: with its user and password file the tour is accepted,
  // and so is "online" as the network.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(appError(c.args), c.error);
  }
  // The help wins wherever it stands, before any other argument is judged.
  const std::vector<std::string> args = {"--bogus", "--user", "", "-h"};
  // Parsed here directly because appError returns only the error text and would not show which
  // command was chosen. args is a named vector since argv points into its strings.
  const std::vector<const char*> argv = argvOf("halvio", args);
  AppOptions options;
  std::string error;
  EXPECT_EQ(parseAppOptions(static_cast<int>(argv.size()), argv.data(), options, error), CoreCommand::Help);
}

}  // namespace
