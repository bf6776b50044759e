/*
 * Reads processor time and peak memory of the running process from Linux itself, through
 * /proc/self/task and getrusage, and picks the smallest of a list of timings. The functions share
 * no state, and the processor times are running totals since each thread began, covering only
 * threads that still exist when read.
 */
#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace halvio::bench {

std::map<std::string, double> threadTimes() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A thread name may itself contain spaces or parentheses, so the name ends at the last closing
    // one.
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = text.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
      const std::size_t end = text.find(' ', at);
      fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // Splitting starts after the name, at the state (field 3 of stat), so indexes 11 and 12 are
    // utime and stime, fields 14 and 15. At 100 ticks a second, 250 + 50 ticks add 3 s.
    if (fields.size() > 12) out[name] += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  ::closedir(dir);
  return out;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double peakResidentMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace halvio::bench
