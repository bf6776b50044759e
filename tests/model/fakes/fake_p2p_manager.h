#pragma once

#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/p2p_manager.h"

namespace halvio {
namespace test {

// A peer-to-peer manager that only records what it is asked and answers login
// with a chosen code, emitting the signals the real one would, on the calling
// thread. Must outlive the Model that uses it (the Model never destroys it).
class FakeP2PManager : public P2PManager {
 public:
  int loginResult = 0;
  int stateValue = Idle;

  void login(const char* user, const char* password) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_user = user ? user : "";
      m_password = password ? password : "";
      logins.emplace_back(m_user, m_password);
    }
    loginStarted(m_user.c_str());
    if (loginResult == 0) stateValue = LoggedIn;
    loginFinished(loginResult);
  }
  void logout() override {
    m_user.clear();
    m_password.clear();
    ++logouts;
    if (stateValue != LoggedIn) return;
    logoutStarted();
    logoutFinished(0);
    stateValue = Idle;
  }
  void relogin() override {}
  bool connectPeer(const char*, p2p_conn_info*) override { return false; }
  bool isPeerConnected(const char*) override { return false; }
  void disconnectPeer(const char* peer) override { disconnected.push_back(peer ? peer : ""); }
  std::list<PeerEntry>& peers() override { return m_peers; }
  std::string peerAddress(const char*) override { return std::string(); }
  void leaveNetwork(const char*) override {}
  std::string peerAlias(const char*) override { return std::string(); }
  const std::string& userName() override { return m_user; }
  const std::string& password() override { return m_password; }
  int state() override { return stateValue; }
  void destroy() override { delete this; }

  std::vector<std::pair<std::string, std::string>> loginCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return logins;
  }

  std::vector<std::string> disconnected;
  int logouts = 0;

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> logins;
  std::string m_user;
  std::string m_password;
  std::list<PeerEntry> m_peers;
};

}  // namespace test
}  // namespace halvio
