#include "backup/settle_again.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"

namespace halvio::backup {

using Clock = std::chrono::steady_clock;

// What the timer's thread shares with the object; the thread holds it too,
// so that an object ended from inside a settle it started (the last owner
// of the list let go there) leaves the thread something to end on.
struct SettleAgain::Core {
  std::function<void(const std::string&)> settle;
  Timing timing;
  std::mutex mutex;  // guards the rest
  std::condition_variable changed;
  bool ended = false;
  bool started = false;
  struct Wait {
    std::chrono::milliseconds delay;
    std::optional<Clock::time_point> due;  // none: not armed (a settle it started is under way)
  };
  std::map<std::string, Wait> hosts;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended) {
      std::optional<Clock::time_point> next;
      for (const auto& [host, wait] : hosts)
        if (wait.due && (!next || *wait.due < *next)) next = wait.due;
      if (!next) {
        changed.wait(lock);
        continue;
      }
      if (Clock::now() < *next) {
        changed.wait_until(lock, *next);
        continue;
      }
      std::vector<std::string> due;
      for (auto& [host, wait] : hosts) {
        if (!wait.due || *wait.due > Clock::now()) continue;
        wait.due.reset();
        wait.delay = std::min(wait.delay * 2, timing.most);
        due.push_back(host);
      }
      lock.unlock();
      for (const std::string& host : due) {
        const bool connected = deviceConnected(host);
        if (connected) settle(host);
        if (!connected) {
          std::lock_guard<std::mutex> again(mutex);
          hosts.erase(host);
        }
      }
      lock.lock();
    }
  }
};

SettleAgain::SettleAgain(std::function<void(const std::string& host)> settle, Timing timing)
    : m_core(std::make_shared<Core>()) {
  m_core->settle = std::move(settle);
  m_core->timing = timing;
}

SettleAgain::~SettleAgain() {
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->ended = true;
  }
  m_core->changed.notify_all();
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();  // ended from a settle it started: the thread ends on its own
  else
    m_thread.join();
}

void SettleAgain::settled(const std::string& host, bool entriesLeft) {
  const bool connected = entriesLeft && deviceConnected(host);
  std::lock_guard<std::mutex> lock(m_core->mutex);
  if (m_core->ended) return;
  if (!connected) {
    m_core->hosts.erase(host);
    return;
  }
  Core::Wait& wait = m_core->hosts.try_emplace(host, Core::Wait{m_core->timing.first, std::nullopt}).first->second;
  if (wait.due) return;
  wait.due = Clock::now() + wait.delay;
  if (!m_core->started) {
    try {
      m_thread = std::thread([core = m_core] { core->run(); });
      m_core->started = true;
    } catch (const std::exception& e) {
      HALVIO_LOG("cannot start the timer that settles the list of uploads under way again: "
                 << halvio::quotedForLog(e.what()));
      m_core->hosts.erase(host);
      return;
    }
  }
  m_core->changed.notify_all();
}

bool SettleAgain::deviceConnected(const std::string& host) {
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || host.empty()) return false;
  const boost::shared_ptr<Device> device = model->findDevice(host.c_str());
  return device && device->isConnected();
}

}  // namespace halvio::backup
