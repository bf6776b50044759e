#pragma once
// Figures of this benchmark process that the tunnel benches print beside
// their ratios.

#include <map>
#include <string>
#include <vector>

namespace halvio::bench {

// CPU seconds (user + system) of each thread of this process, summed by name.
std::map<std::string, double> threadTimes();
// The smallest of a non-empty list (the best run's seconds).
double best(const std::vector<double>& v);
// Peak resident memory of this process so far, in MiB.
double peakResidentMiB();

}  // namespace halvio::bench
