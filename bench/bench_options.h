#pragma once

// The command lines of the benchmark programs: options as "--name value" or
// "--name=value" (as every program of the project takes them), -h or --help
// answered with the usage (status 0, nothing run), and a bad value a usage
// error (status 2) that names its option.
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace halvio::bench {

// A command line that cannot be run; what() names the option at fault.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reads argv from index first on, one option and its value at a time:
//   BenchArgs args(argc, argv);
//   while (args.next()) { if (args.is("--runs")) runs = args.whole(); else args.unknown(); }
class BenchArgs {
 public:
  BenchArgs(int argc, char** argv, int first = 1) : m_argc(argc), m_argv(argv), m_at(first) {}

  // Moves to the next option; false at the end. A word that is not an
  // option ("--...") is a UsageError, and so is a value after '=' that the
  // option before did not take (a flag: "--udp takes no value").
  bool next();
  bool is(const char* name) const { return m_option == name; }
  const std::string& option() const { return m_option; }

  // The option's value, after '=' or else the next argument (UsageError
  // when there is none): as it stands; a whole number from min to max; a
  // number from min to max. An option takes one value: a second one is a
  // UsageError ("--runs is given twice; it takes one value"), as
  // halvio-core's options are, where it would replace the first in silence.
  std::string text();
  long whole(long min = 1, long max = 1L << 40);
  double number(double min = 0, double max = kNoLimit);
  // The value of an option that may be given again, each adding one (a
  // usage line's "[--smbd-option LINE]...").
  std::string repeatableText();

  static constexpr double kNoLimit = 1e300;

  // UsageError "unknown option --x".
  [[noreturn]] void unknown() const;

 private:
  // A value given after '=' that no text() has taken yet is refused.
  void checkValueTaken() const;
  std::string value(bool repeatable);

  int m_argc;
  char** m_argv;
  int m_at;
  std::string m_option;
  std::string m_inlineValue;
  bool m_hasInlineValue = false;
  std::set<std::string> m_valued;  // the options that took a value
};

// The value text given for option as a whole number from min to max;
// UsageError naming the option otherwise (for values read in other ways).
long wholeValue(const std::string& option, const std::string& text, long min = 1, long max = 1L << 40);
// The same for a number from min to max ("2.5"); with no max, "of min or
// more".
double numberValue(const std::string& option, const std::string& text, double min = 0,
                   double max = BenchArgs::kNoLimit);

// The longest delay, in milliseconds each way, a bench adds to a path: past
// it every client's own time limit would end the runs instead.
constexpr double kMaxDelayMs = 10000;

// Runs body, the program's work. -h or --help anywhere on the command line
// prints usage on standard output and returns 0 without running it; a
// UsageError prints "name: error" and usage on standard error and returns
// 2; any other exception prints "name: error" (passwords in URLs hidden)
// and returns 1.
int runBench(const char* name, const std::string& usage, int argc, char** argv,
             const std::function<int()>& body);

// The same for the reading of the command line alone (read), for a program
// whose work follows: true when the work is to run; false with status 0
// after --help, 2 after a UsageError (both printed as runBench does).
bool readBenchArgs(const char* name, const std::string& usage, int argc, char** argv,
                   const std::function<void()>& read, int& status);

}  // namespace halvio::bench
