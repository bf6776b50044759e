#include "bench_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "platform/log.h"

namespace halvio::bench {

void BenchArgs::checkValueTaken() const {
  if (m_hasInlineValue) throw UsageError(m_option + " takes no value");
}

bool BenchArgs::next() {
  checkValueTaken();
  if (m_at >= m_argc) return false;
  m_option = m_argv[m_at++];
  if (m_option.compare(0, 2, "--") != 0 || m_option.size() == 2)
    throw UsageError("unexpected argument \"" + m_option + "\"");
  const std::size_t equals = m_option.find('=');
  m_hasInlineValue = equals != std::string::npos;
  if (m_hasInlineValue) {
    m_inlineValue = m_option.substr(equals + 1);
    m_option.erase(equals);
  }
  return true;
}

std::string BenchArgs::text() { return value(false); }

std::string BenchArgs::repeatableText() { return value(true); }

std::string BenchArgs::value(bool repeatable) {
  if (!m_valued.insert(m_option).second && !repeatable)
    throw UsageError(m_option + " is given twice; it takes one value");
  if (m_hasInlineValue) {
    m_hasInlineValue = false;
    return m_inlineValue;
  }
  if (m_at >= m_argc) throw UsageError(m_option + " needs a value");
  return m_argv[m_at++];
}

long BenchArgs::whole(long min, long max) {
  const std::string value = text();
  return wholeValue(m_option, value, min, max);
}

double BenchArgs::number(double min, double max) {
  const std::string value = text();
  return numberValue(m_option, value, min, max);
}

void BenchArgs::unknown() const { throw UsageError("unknown option " + m_option); }

long wholeValue(const std::string& option, const std::string& text, long min, long max) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
      *end != '\0' || value < min || value > max)
    throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  return value;
}

namespace {

// 10 for 10.0, 2.5 for 2.5.
std::string shortNumber(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

double numberValue(const std::string& option, const std::string& text, double min, double max) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || errno != 0 ||
      *end != '\0' || !std::isfinite(value) || value < min || value > max) {
    const std::string range = max >= BenchArgs::kNoLimit ? "of " + shortNumber(min) + " or more"
                                                         : "from " + shortNumber(min) + " to " + shortNumber(max);
    throw UsageError(option + " needs a number " + range + ", not \"" + text + "\"");
  }
  return value;
}

int runBench(const char* name, const std::string& usage, int argc, char** argv,
             const std::function<int()>& body) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      if (!usage.empty() && usage.back() != '\n') std::cout << "\n";
      return 0;
    }
  }
  try {
    return body();
  } catch (const UsageError& e) {
    std::cerr << name << ": " << e.what() << "\n" << usage;
    if (!usage.empty() && usage.back() != '\n') std::cerr << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << redact(e.what()) << "\n";
    return 1;
  }
}

bool readBenchArgs(const char* name, const std::string& usage, int argc, char** argv,
                   const std::function<void()>& read, int& status) {
  bool go = false;
  status = runBench(name, usage, argc, argv, [&] {
    read();
    go = true;
    return 0;
  });
  return go;
}

}  // namespace halvio::bench
