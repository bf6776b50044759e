#pragma once
// When files arrive in one folder of the device's share, seen from this
// machine (the share is a local folder): the moment each visible name is
// made whole there (written and closed under its name, or renamed to it), so
// that a backup and smbclient's mput are timed by the same clock and rule.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace halvio::bench {

class FolderArrivals {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the watching thread with the number of names arrived so far,
  // right after each arrival.
  using OnArrival = std::function<void(std::size_t arrived)>;

  // Watches folder (which must exist) until destroyed. Hidden names (a
  // leading '.') do not count.
  explicit FolderArrivals(const std::string& folder, OnArrival onArrival = nullptr);
  ~FolderArrivals();
  FolderArrivals(const FolderArrivals&) = delete;
  FolderArrivals& operator=(const FolderArrivals&) = delete;

  // Waits until count names have arrived, or limit; true when they have.
  bool waitFor(std::size_t count, std::chrono::seconds limit);
  // The arrival times so far, in order.
  std::vector<Clock::time_point> times();

 private:
  void run();

  int m_fd = -1;
  int m_stop[2] = {-1, -1};
  OnArrival m_onArrival;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::unordered_set<std::string> m_names;
  std::vector<Clock::time_point> m_times;
  std::thread m_thread;
};

// Rates of a run of arrivals: files/s overall and in the first and last
// third (each from its first arrival to its last).
struct ArrivalRates {
  std::size_t count = 0;
  double overall = 0, first = 0, last = 0;
  double seconds = 0;  // first arrival to last
};
ArrivalRates ratesOf(const std::vector<FolderArrivals::Clock::time_point>& times);

}  // namespace halvio::bench
