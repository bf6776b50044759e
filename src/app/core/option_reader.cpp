/*
 * Reads the command line into options and operands, and checks the values that name an https
 * address or a file. readOptions goes over the arguments twice: first for the help and the version
 * alone, then to judge each argument in order, stopping at the first error. The checks for values
 * stand apart from it and are called with the option's name, which they put in their messages.
 * readPasswordFile builds on checkReadableFile, which in turn words the cause found by
 * unreadableFileCause.
 */
#include "app/core/option_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cloud/http_client.h"
#include "platform/printable_text.h"

using halvio::printableName;
using halvio::printablePath;

namespace {

const OptionSpec* findSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& spec : specs)
    if (name == spec.name) return &spec;
  return nullptr;
}

}  // namespace

OptionsRead readOptions(int argc, const char* const* argv, const std::vector<OptionSpec>& specs,
                        bool takesOperands, std::vector<OptionGiven>& given,
                        std::vector<std::string>& operands, std::string& error) {
  // The help wins wherever it stands, before any other argument is judged;
  // then the version.
  // "--" ends the options, as every command-line program reads it: what
  // follows is an operand, "--help" too.
  bool version = false;
  // This pass does not know which options take values, so "--user --help" asks for the help too.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") return OptionsRead::Help;
    // Only noted, not returned at once, since a later --help still takes precedence.
    version = version || arg == "--version";
  }
  if (version) return OptionsRead::Version;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--") {
      if (!takesOperands && i + 1 < argc) {
        error = "unexpected argument \"" + printableName(argv[i + 1]) + "\"";
        return OptionsRead::Error;
      }
      // With "--" as the last argument the range is empty: nothing is added and it is no error.
      operands.insert(operands.end(), argv + i + 1, argv + argc);
      break;
    }
    // A lone "-" counts as an operand, not as an option.
    if (name.empty() || name[0] != '-' || name == "-") {
      if (!takesOperands) {
        error = "unexpected argument \"" + printableName(name) + "\"";
        return OptionsRead::Error;
      }
      operands.push_back(name);
      continue;
    }
    std::string value;
    bool inlineValue = false;
    // Split at the first '=' only, so "--name=a=b" has the value "a=b"; an argument with a single
    // dash is never split.
    const std::size_t equals = name.find('=');
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.erase(equals);
      inlineValue = true;
    }
    const OptionSpec* spec = findSpec(specs, name);
    // The first pass matches whole arguments, so a form such as "--help=x" gets through to here.
    if (!spec && (name == "--help" || name == "-h" || name == "--version") && inlineValue) {
      error = name + " takes no value";
      return OptionsRead::Error;
    }
    if (!spec) {
      error = "unknown option " + printableName(name);
      return OptionsRead::Error;
    }
    if (!spec->takesValue) {
      if (inlineValue) {
        error = name + " takes no value";
        return OptionsRead::Error;
      }
      // A flag may be repeated and gives one entry each time; the check for a second one below
      // concerns options with a value.
      given.push_back({name, {}});
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        error = "missing value after " + name;
        return OptionsRead::Error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and the
      // increment keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    // Catches both "--user=" and an empty argument after "--user".
    if (value.empty()) {
      error = name + " is empty";
      return OptionsRead::Error;
    }
    // A second value would replace the first in silence (two --download
    // where one file is fetched). The values are not echoed: one may be a
    // password.
    if (std::any_of(given.begin(), given.end(), [&](const OptionGiven& g) { return g.name == name; })) {
      error = name + " is given twice; it takes one value";
      return OptionsRead::Error;
    }
    given.push_back({name, value});
  }
  return OptionsRead::Ok;
}

bool checkHttpsAddress(const std::string& option, std::string& value, std::string& error) {
  const std::string notHttps = option + " needs an https address, not \"" + printableName(value) + "\"";
  const std::string scheme = "https://";
  if (value.size() <= scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), value.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    error = notHttps;
    return false;
  }
  const std::size_t authorityEnd = value.find('/', scheme.size());
  const std::string authority = value.substr(scheme.size(), authorityEnd - scheme.size());
  if (authority.find('@') != std::string::npos) {
    // Not echoed: it may hold a password.
    error = option + " carries a user name or password (before '@'); give the address without it";
    return false;
  }
  if (value.find('#') != std::string::npos) {
    error = option + " carries a fragment (\"" + printableName(value.substr(value.find('#'))) +
            "\"); give the address without it";
    return false;
  }
  if (value.find('?') != std::string::npos) {
    error = option + " carries a query (\"" + printableName(value.substr(value.find('?'))) +
            "\"); give the address without it";
    return false;
  }
  if (authority.empty() || authority[0] == ':') {
    error = notHttps;
    return false;
  }
  // The port after the host (an IPv6 host is in brackets): digits alone,
  // from 1 to 65535, when there is one.
  const std::size_t hostEnd = authority[0] == '[' ? authority.find(']') : 0;
  if (hostEnd == std::string::npos) {
    error = option + " has an IPv6 address without its closing ']' (\"" + printableName(authority) + "\")";
    return false;
  }
  // The search starts at the closing bracket so that the colons inside an IPv6 host are skipped:
  // "[::1]:8443" gives the port "8443".
  const std::size_t colon = authority.find(':', hostEnd);
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // The limit of five digits keeps std::stoul from overflowing; "99999" passes here and is
    // refused by the range test. A colon with nothing after it is refused too.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
      error = option + " has no valid port (\"" + printableName(port) + "\"): give a number from 1 to 65535";
      return false;
    }
  }
  // What the HTTP client will refuse (a blank or a control byte in the host,
  // a bracketed host that is no IPv6 address) is refused here, with the
  // option's name.
  std::string host, path;
  unsigned portNumber = 0;
  bool tls = false;
  try {
    // Called only to see whether it throws; the parts it fills in are not used afterwards.
    halvio::http_detail::splitUrl(value, host, portNumber, path, tls);
  } catch (const std::system_error&) {
    error = option + " is not a valid address (\"" + printableName(authority) + "\" is no host and port)";
    return false;
  }
  value.replace(0, scheme.size(), scheme);
  return true;
}

std::string unreadableFileCause(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  std::string cause;
  if (::fstat(fd, &info) != 0) {
    cause = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    cause = "it is a folder, not a file";
  }
  ::close(fd);
  return cause;
}

bool checkReadableFile(const std::string& option, const std::string& path, std::string& error) {
  const std::string cause = unreadableFileCause(path);
  if (cause.empty()) return true;
  error = option + " " + printablePath(path) + " cannot be read: " + cause;
  return false;
}

bool readPasswordFile(const std::string& option, const std::string& path, std::string& password,
                      std::string& error) {
  if (!checkReadableFile(option, path, error)) return false;
  std::ifstream file(path);
  if (!file) {
    error = option + " " + printablePath(path) + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string line;
  // Later lines are ignored; an empty file leaves line empty and is refused below.
  std::getline(file, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = option + " " + printablePath(path) + ": the password is empty";
    return false;
  }
  // Set only once everything has passed, so a failure leaves the caller's password untouched.
  password = line;
  return true;
}
