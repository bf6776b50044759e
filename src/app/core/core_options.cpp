/*
 * Turns the command line into a filled CoreOptions, or into one message that says why the run is
 * refused. parseCoreOptions has readOptions take argv apart against the list from coreOptionSpecs,
 * stores each value through setValue, and then lets complete judge what needs the whole line:
 * missing options, pairs that exclude each other, and addresses. textOptions is the table that
 * both the list and the storing draw on, so the two agree on the plain text options.
 * checkOptionFiles is not on that path, because parsing opens no file, so it has to be called on
 * its own. The usage text is put together here too.
 */
#include "app/core/core_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "app/core/core_warnings.h"
#include "app/core/folder_listing.h"
#include "app/core/option_reader.h"
#include "p2p/manager/p2p_manager_settings.h"
#include "platform/printable_text.h"

using halvio::printableName;

namespace {

// The match is exact and case-sensitive: "WiFi" is refused as much as "lan". On refusal type keeps
// the value it had, so the caller's default survives.
bool connectionTypeFromText(const std::string& text, Model::ConnectionType_t& type) {
  static const std::map<std::string, Model::ConnectionType_t> kTypes = {
      {"wifi", Model::ConnectionWiFi},
      {"cellular", Model::ConnectionCellular},
      {"none", Model::ConnectionNone}};
  auto it = kTypes.find(text);
  if (it == kTypes.end()) return false;
  type = it->second;
  return true;
}

// A plain decimal number of seconds ("30", "2.5") in the accepted range;
// nothing else ("10x", " 5", "0x10", "inf", "nan", "1e300" are refused).
bool timeoutFromText(const std::string& text, double& seconds) {
  // At least one digit is required, which refuses the empty text and a lone "." before strtod sees
  // them.
  if (text.find_first_of("0123456789") == std::string::npos) return false;
  // Allowing digits and dots alone shuts out what strtod would otherwise take: leading blanks,
  // signs, exponents, hexadecimal, "inf" and "nan".
  if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
  if (text.find('.') != text.rfind('.')) return false;
  char* end = nullptr;
  // strtod reports a value out of range through errno but does not clear it on success, so a
  // leftover from an earlier call would refuse a good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer must have reached the end of the text, so a number that was read only in part
  // is refused. A run of several hundred digits passes the character checks above and is caught
  // here, as ERANGE.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return false;
  // Both limits are accepted themselves: "1" and "86400" pass, "0.5" and "86400.5" do not. The
  // result is written only after this last check, so a refused text leaves seconds as it was.
  if (value < kMinTimeoutSeconds || value > kMaxTimeoutSeconds) return false;
  seconds = value;
  return true;
}

// The options that take a value and where each goes; the three with a check
// of their own are handled by name.
std::map<std::string, std::string*> textOptions(CoreOptions& o) {
  // The pointers lead into o itself, so the table is usable only while that object lives. A new
  // plain text option needs one entry here to be both recognised and stored; the usage text has to
  // be extended by hand.
  return {{"--cloud", &o.cloudUrl},
          {"--ca", &o.caFile},
          {"--user", &o.user},
          {"--password", &o.password},
          {"--password-file", &o.passwordFile},
          {"--data", &o.dataDir},
          {"--log", &o.logFile},
          {"--device", &o.device},
          {"--folder", &o.folder},
          {"--download", &o.download},
          {"--stream", &o.stream},
          {"--peer-control", &o.peerControl},
          {"--peer-events", &o.peerEvents},
          {"--peer-notify", &o.peerNotify},
          {"--peer-directory", &o.peerDirectory},
          {"--peer-ca", &o.peerCa}};
}

}  // namespace

// Stops at the first value that fails, servers before the directory, so error describes one option
// even when several are wrong. The options are not const because the check of the directory
// address may rewrite it.
bool checkPeerOptions(CoreOptions& options, std::string& error) {
  const std::pair<const char*, const std::string*> servers[] = {{"--peer-control", &options.peerControl},
                                                                {"--peer-events", &options.peerEvents},
                                                                {"--peer-notify", &options.peerNotify}};
  for (const auto& server : servers) {
    std::string host;
    int port = 0;
    // An empty value means that the option was not given and the default applies, so it passes.
    // The host and port are split only to test the form; the option keeps its HOST:PORT text.
    if (!server.second->empty() && !splitHostPort(*server.second, host, port)) {
      error = std::string(server.first) + " needs HOST:PORT, not \"" + printableName(*server.second) + "\"";
      return false;
    }
  }
  return options.peerDirectory.empty() || checkHttpsAddress("--peer-directory", options.peerDirectory, error);
}

// Needs options that are already parsed, and stops at the first file that cannot be read. Because
// it opens files, it stays out of parseCoreOptions, which is meant to work on the arguments alone.
bool checkOptionFiles(const CoreOptions& options, std::string& error) {
  const std::pair<const char*, const std::string*> files[] = {
      {"--ca", &options.caFile}, {"--peer-ca", &options.peerCa}, {"--password-file", &options.passwordFile}};
  for (const auto& file : files) {
    // An empty name is an option that was not given, and "-" as the password file stands for
    // standard input, so in neither case is there a file to open.
    if (file.second->empty() || *file.second == "-") continue;
    if (!checkReadableFile(file.first, *file.second, error)) return false;
  }
  return true;
}

namespace {

// Options with a check of their own are handled first; the rest go straight to their field through
// textOptions. The lookup there uses at, which throws std::out_of_range for an unknown name, so an
// option that takes a value must either have a branch here or an entry in that table. The table is
// a temporary, but its pointers lead into options, so the assignment lasts.
bool setValue(const std::string& name, const std::string& value, CoreOptions& options, std::string& error) {
  if (name == "--connection-type") {
    if (!connectionTypeFromText(value, options.connectionType)) {
      error = "--connection-type must be wifi, cellular or none, not \"" + printableName(value) + "\"";
      return false;
    }
    // The field has a default that looks like any chosen value, so this flag is the only sign that
    // the type came from the command line.
    options.connectionTypeGiven = true;
    return true;
  }
  if (name == "--timeout") {
    if (!timeoutFromText(value, options.timeoutSeconds)) {
      error = "--timeout must be a number of seconds from 1 to 86400, not \"" + printableName(value) + "\"";
      return false;
    }
    return true;
  }
  *textOptions(options).at(name) = value;
  // The flag records where the password came from, which the text alone cannot: readCorePassword
  // later fills the same field without setting it. complete uses it to refuse two sources, and
  // readCorePassword to ask for nothing more.
  if (name == "--password") options.passwordGiven = true;
  return true;
}

// Builds the list that readOptions matches against; the second member says whether the option
// takes a value. The four written out are the ones without an entry in textOptions, two with a
// value and two plain flags.
std::vector<OptionSpec> coreOptionSpecs() {
  CoreOptions names;
  std::vector<OptionSpec> specs = {{"--connection-type", true},
                                   {"--timeout", true},
                                   {"--offline-check", false},
                                   {"--expect-media", false}};
  // The map is static because the specs are built from c_str() of its keys, and that text must
  // outlive this call. Only the keys may be used: the mapped pointers lead into names, which ends
  // when the first call returns.
  static const std::map<std::string, std::string*> kText = textOptions(names);
  for (const auto& option : kText) specs.push_back({option.first.c_str(), true});
  return specs;
}

// The options every run needs, checked once the whole line is read: every
// one missing is named at once ("missing --cloud, --user and --data").
bool complete(CoreOptions& options, std::string& error) {
  std::vector<std::string> missing;
  // make_pair turns each literal into a const char*, so names of different lengths give pairs of
  // one type and the braced list can be looped over.
  for (const auto& required :
       {std::make_pair("--cloud", &options.cloudUrl), std::make_pair("--user", &options.user),
        std::make_pair("--data", &options.dataDir)}) {
    if (required.second->empty()) missing.push_back(required.first);
  }
  if (!missing.empty()) {
    error = "missing ";
    // The last name is joined with " and ", those between with ", ". With two missing, i = 0 adds
    // no separator and i = 1 meets i + 1 == 2, which gives "missing --cloud and --data".
    for (std::size_t i = 0; i < missing.size(); ++i)
      error += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return false;
  }
  if (options.passwordGiven && !options.passwordFile.empty()) {
    error = "give either --password or --password-file, not both";
    return false;
  }
  // Runs after the test for missing options, so the address is not empty here and a forgotten
  // --cloud is reported as missing rather than as a bad address.
  if (!checkHttpsAddress("--cloud", options.cloudUrl, error)) return false;
  for (const auto& file :
       {std::make_pair("--download", &options.download), std::make_pair("--stream", &options.stream)}) {
    // Two parts, a share and a file in it, are the least that can name a file. "Photos/a.jpg"
    // therefore passes although it has no folder between, while "Photos" alone is refused.
    if (!file.second->empty() && splitPath(*file.second).size() < 2) {
      error = std::string(file.first) + " needs SHARE/PATH/FILE, not \"" + printableName(*file.second) + "\"";
      return false;
    }
  }
  // Both read standard input: the stream ends where it ends, so no line
  // could follow to say that the device was stopped.
  if (!options.stream.empty() && options.offlineCheck) {
    error = "--stream serves until standard input ends; it cannot be combined with --offline-check";
    return false;
  }
  // The password's line would be standard input's first, and its end would
  // end the stream at once.
  if (!options.stream.empty() && options.passwordFile == "-") {
    error = "--stream serves until standard input ends; it cannot be combined with --password-file -";
    return false;
  }
  if (!checkPeerOptions(options, error)) return false;
  // Filled in last, when dataDir is known to be non-empty: --data /tmp/run gives
  // /tmp/run/core.log. A --log value that was given, "-" included, is left alone.
  if (options.logFile.empty()) options.logFile = options.dataDir + "/core.log";
  return true;
}

}  // namespace

// Splits at the last colon, so a host that holds colons itself stays whole: "[::1]:443" gives the
// host "[::1]" and port 443. host and port are written only when the whole text is accepted.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  // Refuses a text with no colon, an empty host, an empty port and a port of more than five
  // characters. For "host:65535" the colon is at 4 and the size is 10, so 4 + 6 < 10 is false and
  // it passes; a sixth digit makes the size 11 and it fails.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
    return false;
  const std::string digits = text.substr(colon + 1);
  // atoi would skip blanks, take a sign and stop quietly at a letter, so everything but digits has
  // to be refused before it runs.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // Five digits at most reach this point, so the value is no larger than 99999 and cannot overflow
  // an int. Leading zeros are accepted within that length: "00443" is 443.
  const int value = std::atoi(digits.c_str());
  // The length test still lets 0 and 65536 to 99999 through; this one removes them.
  if (value < 1 || value > 65535) return false;
  host = text.substr(0, colon);
  port = value;
  return true;
}

// Written by hand, not derived from coreOptionSpecs: an option added there must be added here and
// to the descriptions in coreUsage as well.
std::string coreSynopsis() {
  return "usage: halvio-core --cloud URL [--ca FILE] --user NAME\n"
         "                   [--password-file FILE|- | --password PASSWORD]\n"
         "                   [--connection-type wifi|cellular|none] --data DIR\n"
         "                   [--device NAME] [--folder SHARE/PATH] [--download SHARE/PATH/FILE]\n"
         "                   [--stream SHARE/PATH/FILE | --offline-check] [--expect-media]\n"
         "                   [--log FILE|-] [--timeout SECONDS]\n"
         "                   [--peer-control HOST:PORT] [--peer-events HOST:PORT] [--peer-notify HOST:PORT]\n"
         "                   [--peer-directory URL] [--peer-ca FILE]\n";
}

std::string coreUsage() {
  // Starting from a std::string makes each following + a string concatenation. The default servers
  // and the list of warnings are inserted from their own definitions and follow them, but the
  // timeout's range and default are plain text here and must be changed together with
  // kMinTimeoutSeconds, kMaxTimeoutSeconds and timeoutSeconds.
  return coreSynopsis() +
         "\n"
         "Signs in to the account service, lists the account's devices, connects one, lists its\n"
         "shares and a folder, downloads a file into the cache, streams a file to local players\n"
         "and, with --offline-check, lists the folder again from the offline catalogue once the\n"
         "device is stopped. One numbered line per step; it stops at the first step that fails,\n"
         "naming the cause.\n"
         "\n"
         "  --cloud URL            https base address of the account service\n"
         "  --ca FILE              PEM bundle that signs the service's certificate (default: the\n"
         "                         system's CA store)\n"
         "  --user NAME            account user name\n"
         "  --password-file FILE   read the password from the first line of FILE; \"-\" reads it\n"
         "                         from standard input\n"
         "  --password PASSWORD    the password itself (other users can see it in the process list)\n"
         "                         With neither, the password is asked for on the terminal, without\n"
         "                         echo; without a terminal that is a usage error.\n"
         "  --connection-type T    the kind of network to run on: wifi (devices on the local\n"
         "                         network are reached directly), cellular (metered) or none.\n"
         "                         Default: this computer's network, as the application finds\n"
         "                         it: cellular when the way out is a mobile broadband modem,\n"
         "                         wifi for any other way out or a local network, else none\n"
         "  --data DIR             this run's data folder, made 0700 when missing: the database and\n"
         "                         the device identifier (DIR/documents), the file cache\n"
         "                         (DIR/documents/Cache), DIR/caches, the log (DIR/core.log) and\n"
         "                         the lock DIR/halvio.lock: one process at a time may use it\n"
         "  --device NAME          the device to use, by name or id (default: the first one)\n"
         "  --folder SHARE/PATH    the folder to list (default: the first share's top folder)\n"
         "  --download SHARE/PATH/FILE  download this file into the cache. The cache holds as much\n"
         "                         as the application's cache size setting allows (Settings >\n"
         "                         Cache size: cachesize_preference in DIR/config/halvio.conf, in\n"
         "                         MB of 1,000,000 bytes, default 1000); a larger file is refused\n"
         "                         before any byte moves, naming the setting. The cache keeps the\n"
         "                         most recently used copies within that size: a download that\n"
         "                         does not fit beside them deletes the least recently used ones,\n"
         "                         each named in a warning\n"
         "  --stream SHARE/PATH/FILE    serve this file on http://127.0.0.1:8787 (with byte ranges)\n"
         "                         for any player, or on another free port of 127.0.0.1 where\n"
         "                         another program holds 8787: takes the port before anything\n"
         "                         is sent, prints the file's address on a line of its own and\n"
         "                         serves until standard input ends (Ctrl-D), Ctrl-C or SIGTERM;\n"
         "                         not with --offline-check or --password-file -\n"
         "  --offline-check        after the other steps, wait until the device is stopped (asked on\n"
         "                         a terminal; else a line on standard input says so), then list\n"
         "                         the folder again from the offline catalogue\n"
         "  --expect-media         the folder step fails unless an entry is paired with an item of\n"
         "                         the device's media server\n"
         "  --log FILE|-           the core's log (default DIR/core.log; \"-\": standard error)\n"
         "  --timeout SECONDS      the time limit, 1 to 86400 (default 60). Every request to the\n"
         "                         cloud service ends within it as a whole (TLS handshake and the\n"
         "                         whole reply included), and within the client's own 15 s when\n"
         "                         that is shorter; each of the other steps (connect, shares,\n"
         "                         folders) gives up after it, and so does an exchange with the\n"
         "                         device's media server as a whole (a failed pairing is a\n"
         "                         warning, the folder is listed all the same). A download has\n"
         "                         no limit on its whole length: it runs as long as bytes keep\n"
         "                         coming, and fails when none has come from the device for this\n"
         "                         long; a stream ends when the device has not answered a read\n"
         "                         for this long\n"
         "  --peer-control HOST:PORT, --peer-events HOST:PORT, --peer-notify HOST:PORT,\n"
         "  --peer-directory URL   the peer network's control, event and notification servers\n"
         "                         and its directory web service (https), each in place of the\n"
         "                         product's own (default: " +
         std::string(P2P_DEFAULT_CONTROL_HOST) + ":443, " + P2P_DEFAULT_EVENT_HOST + ":443,\n" +
         "                         " + P2P_DEFAULT_NOTIFICATION_HOST + ":443,\n" +
         "                         " + PNWS_DEFAULT_SERVICE_ADDRESS +
         ").\n"
         "                         Devices away from home are reached through the peer network's\n"
         "                         tunnel; devices on the local network work whether it signs in\n"
         "                         or not (a line says how it went, with the cause)\n"
         "  --peer-ca FILE         PEM bundle that signs the directory's certificate (default: the\n"
         "                         system's CA store)\n"
         "  -h, --help             show this text and exit\n"
         "  --version              show the version and exit\n"
         "Options take their value as the next argument or after '=' (--data=DIR), once each;\n"
         "\"--\" ends the options (nothing may follow it: the program takes no arguments);\n"
         "an option given twice, an empty value, a --cloud that is not https (or carries a\n"
         "user, a query or a fragment) and a --ca, --peer-ca or --password-file that cannot be\n"
         "read are usage errors, found before anything is sent. Device, share, folder and file\n"
         "names match without regard to case (as the device does, \"été\" matches \"Été\") when\n"
         "no name matches exactly; a name that several match is refused as ambiguous, naming\n"
         "them.\n"
         "\n"
         "Ctrl-C (SIGINT) or SIGTERM cancels a running download or stops the stream and ends the\n"
         "run; a second one ends it at once.\n"
         "\n"
         "Warnings go to standard error only, never among the steps; a failed step goes there\n"
         "too (only there when both are the same terminal); the failed step says the cause,\n"
         "the log the details. On a terminal a download shows its progress on standard error.\n"
         "Each thing is printed for its reader. Names (from the device, the service, the options)\n"
         "are one to one: control bytes, bytes that are not UTF-8 (a device's lone UTF-16\n"
         "surrogate among them), invisible and direction characters (U+200B, U+202E ...), a space\n"
         "character other than the blank (U+00A0 ...) at either end or beside another space, and\n"
         "'%' itself as %XX (a newline as %0A, '%' as %25); decoding every %XX gives the bytes\n"
         "back. A local path (\"cached at\", the data folder, the log) is printed as it is, or, when\n"
         "it holds a control byte, quoted as $'...' the way ls quotes it, which a shell takes\n"
         "back. The stream's address is the address a player opens (percent-encoded already). The\n"
         "folder's entries, one per line, are NAME (a folder's with '/'), SIZE for a file and\n"
         "media: \"TITLE\" when paired, separated by two blanks; a blank at either end of a name or\n"
         "title or beside another blank is %20, a '\"' of a title %22. A size begins with its exact\n"
         "count of bytes (\"1 byte\", \"28 bytes\", \"8044 bytes (8.0 kB)\"), the decimal unit after it\n"
         "from 1000 bytes on (1 MB = 1,000,000 bytes). A failed step names what it was about (the\n"
         "file or folder and the device) before its cause. The last line names the log when the\n"
         "run failed and wrote its details there.\n"
         "\n"
         "Exit status: 0 every step worked; 1 a step failed, or standard output could not be\n"
         "written; 2 usage error, or the data folder cannot be used (in use by another\n"
         "process: it names the folder and the holder's pid); 3 every step worked, with\n"
         "warnings on standard error, each saying what was not done in full, one of:\n" +
         coreWarningList("  ") +
         "128+N stopped by signal N (130 for Ctrl-C).\n"
         "\n"
         "The reference (options, output, warnings, exit statuses, examples): docs/halvio-core.md\n"
         "in Halvio's source.\n";
}

// On Error options may be partly filled, since values are stored one by one before a later one is
// refused; only a result of Run means that the set is complete.
CoreCommand parseCoreOptions(int argc, const char* const* argv, CoreOptions& options, std::string& error) {
  std::vector<OptionGiven> given;
  std::vector<std::string> operands;
  switch (readOptions(argc, argv, coreOptionSpecs(), false, given, operands, error)) {
    // Help and Version return before complete runs, so neither is refused because --cloud, --user
    // or --data is missing.
    case OptionsRead::Help:
      return CoreCommand::Help;
    case OptionsRead::Version:
      return CoreCommand::Version;
    case OptionsRead::Error:
      return CoreCommand::Error;
    case OptionsRead::Ok:
      break;
  }
  for (const OptionGiven& option : given) {
    // The two flags carry no value and have no entry in textOptions, so they must be taken out
    // here; in setValue the lookup would throw for them.
    if (option.name == "--offline-check" || option.name == "--expect-media") {
      (option.name == "--offline-check" ? options.offlineCheck : options.expectMedia) = true;
      continue;
    }
    if (!setValue(option.name, option.value, options, error)) return CoreCommand::Error;
  }
  // The checks across options wait until the loop is over, so the order of the arguments does not
  // matter to them.
  return complete(options, error) ? CoreCommand::Run : CoreCommand::Error;
}
