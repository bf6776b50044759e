#pragma once

// Settling a list of work under way again by itself (both lists: the
// backup's and the upload screen's). A settle that leaves entries of a
// device that is connected (the device refused a delete for a while: another
// session held the file) arms a timer for that device; when it fires while
// the device is still connected, the list's own settle of the device runs
// again. The wait doubles from Timing::first up to Timing::most while
// entries stay; it ends when the device's entries are gone or the device is
// not connected when the timer fires (its next answer starts over). One per
// list; any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace halvio::backup {

// How long a device's entries wait before they are settled again, at first
// and at most.
struct SettleAgainTiming {
  std::chrono::milliseconds first{std::chrono::seconds(10)};
  std::chrono::milliseconds most{std::chrono::minutes(5)};
};

class SettleAgain {
 public:
  using Timing = SettleAgainTiming;
  // settle: starts the list's settle of the entries of the device of that
  // key, on the timer's thread or elsewhere; it reports with settled().
  explicit SettleAgain(std::function<void(const std::string& host)> settle, Timing timing = {});
  // Ends the timer; a settle it started is not waited for.
  ~SettleAgain();
  SettleAgain(const SettleAgain&) = delete;
  SettleAgain& operator=(const SettleAgain&) = delete;

  // A settle of the device of that key ended (whoever started it), with
  // entries of it left or none. Entries left on a device that is connected
  // now arm the timer unless it is armed already (a settle meanwhile never
  // puts the next one off); none, or a device not connected, forget the
  // device, its wait starting over.
  void settled(const std::string& host, bool entriesLeft);

  // Whether the Model's device of that key is connected now.
  static bool deviceConnected(const std::string& host);

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
  std::thread m_thread;  // started with the first armed timer
};

}  // namespace halvio::backup
