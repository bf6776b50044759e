#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/p2p_manager.h"

namespace halvio {
namespace test {

// A scripted peer-to-peer manager. It records what it is asked and answers as
// the test chooses, emitting the signals the real one would, on the calling
// thread, and keeping the real one's rules for login (already signed in: 0; a
// login or logout running: -5; both credentials empty: -2). It can fail logins
// with any code, report the route kind of each peer connection, and hold a
// login inside the network exchange until released. Must outlive the Model
// that uses it (the Model never destroys it).
//
// Threads: every member may be used from any thread; the recorded calls and
// the script share one lock, which is never held while a signal is emitted.
class FakeP2PManager : public P2PManager {
 public:
  // The result of the next logins that reach the network exchange.
  std::atomic<int> loginResult{0};
  std::atomic<int> stateValue{Idle};
  // Called first by userName(): lets a test hold a thread inside the Model's
  // online state entry.
  std::function<void()> onUserName;

  // ---- script -----------------------------------------------------------------
  // A member the manager can reach, with its tunnel address and route kind.
  void addPeer(const std::string& name, const std::string& address, int routeKind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reachable[name] = Route{address, routeKind};
  }
  // Logins from now on wait inside the exchange (state 1) until release().
  void holdLogins() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
  }
  void releaseLogins() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_cond.notify_all();
  }
  // True when at least n logins were started within a few seconds.
  bool waitForLogins(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return logins.size() >= n; });
  }
  // True when a login is held inside the exchange within a few seconds.
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_held > 0; });
  }
  // True when at least n logins have emitted their result within a few seconds.
  bool waitForFinishedLogins(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_finished >= n; });
  }

  // ---- P2PManager ----------------------------------------------------------------
  void login(const char* user, const char* password) override {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_user = user ? user : "";
      m_password = password ? password : "";
      logins.emplace_back(m_user, m_password);
      name = m_user;
      m_cond.notify_all();
    }
    loginStarted(name.c_str());
    const int before = stateValue.load();
    int code = 0;
    if (before == LoggedIn) {
      code = 0;
    } else if (before == LoggingIn || before == LoggingOut) {
      code = -5;
    } else if (name.empty() && (password == nullptr || *password == '\0')) {
      code = -2;
    } else {
      stateValue = LoggingIn;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_held;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return !m_hold; });
        --m_held;
      }
      code = loginResult.load();
      stateValue = code == 0 ? LoggedIn : Idle;
    }
    loginFinished(code);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_finished;
    m_cond.notify_all();
  }
  void logout() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_user.clear();
      m_password.clear();
      ++logouts;
    }
    if (stateValue != LoggedIn) return;
    stateValue = LoggingOut;
    logoutStarted();
    logoutFinished(0);
    stateValue = Idle;
  }
  void relogin() override {}
  bool connectPeer(const char* peer, p2p_conn_info* info) override {
    const std::string name = peer ? peer : "";
    peerConnecting(name.c_str());
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connects.push_back(name);
      auto route = m_reachable.find(name);
      if (route != m_reachable.end() && stateValue == LoggedIn) {
        ok = true;
        // An open connection only gains a user: the record is not filled again.
        if (m_open[name]++ == 0 && info) {
          std::strncpy(info->peer, name.c_str(), sizeof(info->peer) - 1);
          info->method = route->second.kind;
        }
      }
    }
    peerConnected(name.c_str(), ok);
    return ok;
  }
  bool isPeerConnected(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return peer && m_open.count(peer) && m_open[peer] > 0;
  }
  void disconnectPeer(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    disconnected.push_back(peer ? peer : "");
    if (peer) m_open.erase(peer);
  }
  std::list<PeerEntry> peers() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peers;
  }
  std::string peerAddress(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!peer || !m_open.count(peer)) return std::string();
    return m_reachable[peer].address;
  }
  void leaveNetwork(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    left.push_back(peer ? peer : "");
  }
  std::string peerAlias(const char*) override { return std::string(); }
  std::string userName() override {
    if (onUserName) onUserName();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_user;
  }
  std::string password() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_password;
  }
  int state() override { return stateValue; }
  void destroy() override { delete this; }

  // ---- what was asked ---------------------------------------------------------------
  std::vector<std::pair<std::string, std::string>> loginCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return logins;
  }
  std::vector<std::string> disconnectedPeers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return disconnected;
  }
  std::vector<std::string> leftNetworks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return left;
  }
  std::vector<std::string> connectCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return connects;
  }
  int logoutCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return logouts;
  }

  // Read these directly only while no other thread uses the fake.
  std::vector<std::string> disconnected;
  std::vector<std::string> left;
  std::vector<std::string> connects;
  int logouts = 0;

 private:
  struct Route {
    std::string address;
    int kind = 0;
  };

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::pair<std::string, std::string>> logins;
  std::string m_user;
  std::string m_password;
  std::list<PeerEntry> m_peers;
  std::map<std::string, Route> m_reachable;
  std::map<std::string, int> m_open;  // open connections and their users
  bool m_hold = false;
  int m_held = 0;
  std::size_t m_finished = 0;
};

}  // namespace test
}  // namespace halvio
