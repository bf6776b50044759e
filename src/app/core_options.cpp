/*
 * Reads halvio-core's command line into CoreOptions and holds the usage text. Parsing stops at the
 * first bad argument; required options and the log's default are looked at only after the whole
 * line was read, so options may come in any order.
 */
#include "app/core_options.h"

#include <map>
#include <stdexcept>

namespace {

// Matches the exact lower-case word; for any other text type is left as it was.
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

}  // namespace

std::string coreUsage() {
  return "usage: halvio-core --cloud URL [--ca FILE] --user NAME --password PASSWORD\n"
         "                   --connection-type wifi|cellular|none --data DIR\n"
         "                   [--device NAME] [--folder SHARE/PATH] [--download SHARE/PATH/FILE]\n"
         "                   [--offline-check] [--expect-media] [--log FILE|-] [--timeout SECONDS]\n"
         "Signs in, lists the devices, connects one, lists its shares and a folder, downloads a\n"
         "file into the cache and, with --offline-check, lists the folder again from the offline\n"
         "catalogue after the device was stopped (it asks on standard output and waits for a\n"
         "line on standard input). One line per step; exits 1 at the first step that fails.\n"
         "Without --ca the service's certificate is checked against the system's CA store.\n"
         "--expect-media makes the folder step fail unless an entry is paired with a media item.\n";
}

bool parseCoreOptions(int argc, char** argv, CoreOptions& options, std::string& error) {
  // Maps each option that takes plain text to the field it fills; a repeated option overwrites the
  // earlier value.
  std::map<std::string, std::string*> values = {
      {"--cloud", &options.cloudUrl},    {"--ca", &options.caFile},     {"--user", &options.user},
      {"--password", &options.password}, {"--data", &options.dataDir},  {"--log", &options.logFile},
      {"--device", &options.device},     {"--folder", &options.folder}, {"--download", &options.download}};
  bool typeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    // Flags are handled before the check for a following value, so one may stand last on the line.
    if (key == "--offline-check" || key == "--expect-media") {
      (key == "--offline-check" ? options.offlineCheck : options.expectMedia) = true;
      continue;
    }
    if (key == "--help" || key == "-h") {
      // False with an empty error means help was asked for: main() prints the usage and returns 0,
      // where an error text makes it return 2.
      error.clear();
      return false;
    }
    if (i + 1 >= argc) {
      error = "missing value after " + key;
      return false;
    }
    // The next argument is taken whatever it looks like, and ++i keeps the loop from reading it as
    // an option.
    const std::string value = argv[++i];
    if (key == "--connection-type") {
      if (!connectionTypeFromText(value, options.connectionType)) {
        error = "--connection-type must be wifi, cellular or none, not \"" + value + "\"";
        return false;
      }
      typeGiven = true;
    } else if (key == "--timeout") {
      try {
        options.timeoutSeconds = std::stod(value);
      } catch (const std::exception&) {
        // Text that is no number, or one out of range, becomes -1 and so fails the same check as
        // "0" or "-3".
        options.timeoutSeconds = -1;
      }
      // Written as a negation so that NaN, which std::stod accepts as "nan", is refused too: NaN >
      // 0 is false.
      if (!(options.timeoutSeconds > 0)) {
        error = "--timeout must be a positive number of seconds";
        return false;
      }
    } else if (auto it = values.find(key); it != values.end()) {
      *it->second = value;
    } else {
      error = "unknown option " + key;
      return false;
    }
  }
  for (const auto& required :
       {std::make_pair("--cloud", &options.cloudUrl), std::make_pair("--user", &options.user),
        std::make_pair("--data", &options.dataDir)}) {
    // Tests the value, not the option's presence, so --user "" counts as missing.
    if (required.second->empty()) {
      error = std::string("missing ") + required.first;
      return false;
    }
  }
  // A connection type has no empty value to test as the texts above do, hence the separate flag.
  if (!typeGiven) {
    error = "missing --connection-type";
    return false;
  }
  // Comes after the check that dataDir is set, as the default is built from it: --data /tmp/h logs
  // to /tmp/h/core.log.
  if (options.logFile.empty()) options.logFile = options.dataDir + "/core.log";
  return true;
}
