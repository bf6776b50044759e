#pragma once

#include <string>
#include <vector>

// The command line as both programs (halvio-core and the application) read
// it, with the same rules and the same messages:
// - an option is "--name VALUE" or "--name=VALUE"; a flag takes no value;
// - -h or --help anywhere asks for the help, whatever else is wrong, and
//   --version, without the help, for the version;
// - an empty value (an unset variable in a script) is refused, naming the
//   option, where it would otherwise read as the option left out;
// - an option that takes a value is given once: a second one is refused,
//   naming the option, where it would otherwise replace the first;
// - "--" ends the options: every argument after it is an operand (the
//   application's files), an error where the program takes none;
// - an argument that is not an option is an operand where the program takes
//   operands, else an error.
struct OptionSpec {
  const char* name;  // "--cloud"
  bool takesValue;
};

struct OptionGiven {
  std::string name;
  std::string value;  // empty for a flag
};

enum class OptionsRead {
  Ok,
  Help,     // -h or --help: print the usage and exit 0
  Version,  // --version: print the version and exit 0
  Error,  // usage error: print the message and exit 2
};

// Every error message here is written for the terminal it is printed on,
// as it stands: a value the user gave one to one (printableName: a control
// byte or '%' as %XX), a file as a path a shell takes back (printablePath).
//
// Reads argv[1..argc) against specs, in order, into given (each option as
// often as it was given) and operands. takesOperands: arguments that are
// not options are operands; else each is an error. On Error the message is
// in error ("unknown option --bogus", "missing value after --user",
// "--user is empty", "--download is given twice; it takes one value",
// "--expect-media takes no value", "--help takes no value", "--version
// takes no value", "unexpected
// argument \"x\"").
OptionsRead readOptions(int argc, const char* const* argv, const std::vector<OptionSpec>& specs,
                        bool takesOperands, std::vector<OptionGiven>& given,
                        std::vector<std::string>& operands, std::string& error);

// value is an https address a password may be sent to: the scheme in any
// case ("HTTPS://" too; it is written back in lower case), a host, and
// neither user information ("user:pw@"), a query ("?") nor a fragment ("#"),
// which would change where the request goes or what it carries. False with
// the option named in error otherwise.
bool checkHttpsAddress(const std::string& option, std::string& value, std::string& error);

// Why path cannot be read as a file ("No such file or directory", "it is a
// folder, not a file"); empty when it can.
std::string unreadableFileCause(const std::string& path);

// The file an option names can be read: false with "OPTION FILE cannot be
// read: CAUSE" in error otherwise.
bool checkReadableFile(const std::string& option, const std::string& path, std::string& error);

// The password on the first line of the file an option names (a trailing
// "\r" dropped): false with the option, the file and the cause in error when
// it cannot be read or its first line is empty.
bool readPasswordFile(const std::string& option, const std::string& path, std::string& password,
                      std::string& error);
