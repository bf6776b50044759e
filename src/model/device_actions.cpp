#include "model/device_impl.h"

#include <cctype>
#include <exception>
#include <string>
#include <utility>

#include <boost/thread/locks.hpp>

#include "model/device_connector.h"
#include "platform/log.h"

// The connect action (entered Connecting) and the disconnect action (entered
// Disconnecting). Both raise their result from inside the transition, so the
// machine processes it right after the action has returned.

void Device::_impl::connectDevice() {
  boost::lock_guard<boost::mutex> lock(m_connectMutex);
  if (m_machine.stateValue() == Device::Connected) return;
  std::int32_t type = 0;
  std::string address;
  // The cause of the last failure stays until this connect has its own
  // result: a screen shows it beside the wait.
  std::string failure;
  if (boost::shared_ptr<DeviceConnector> connector = DeviceConnector::installed()) {
    try {
      type = connector->connect(m_owner, address);
    } catch (const std::exception& e) {
      logProblem(std::string("connect failed: ") + e.what(), true);
      failure = *e.what() ? e.what() : "the connect failed without a message";
      type = 0;
    }
  }
  if (type != 0) {
    setAddress(address);
    setConnectError(std::string());
    // The media server is checked beside the connect: the device is usable
    // now, whatever its media server does. The check is under way before
    // the device reports itself connected.
    try {
      startMediaCheck(address);
    } catch (const std::exception& e) {
      HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                           << ": the media server's check did not start: " << halvio::quotedForLog(e.what()));
    }
  } else {
    setConnectError(failure.empty() ? name() + " cannot be reached: no address was found for it" : failure);
  }
  setConnectWaitingFor(std::string());
  ++m_connectsEnded;
  m_owner.connectFinished(type);
}

namespace {

bool mentions(const std::string& text, const char* word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

// A socket's or SMB's failure text in words a user understands.
std::string reachWords(const std::string& what) {
  if (mentions(what, "refused")) return "connection refused";
  if (mentions(what, "timed out") || mentions(what, "timeout") || mentions(what, "time-out"))
    return "no answer (time-out)";
  if (mentions(what, "no route") || mentions(what, "unreachable")) return "no route to it";
  if (mentions(what, "reset") || mentions(what, "broken pipe") || mentions(what, "end of file"))
    return "the connection broke off";
  if (mentions(what, "logon failure") || mentions(what, "access denied")) return "access denied";
  return what.empty() ? std::string("the connection failed") : what;
}

}  // namespace

std::string Device::connectError() const { return m_impl->connectError(); }

void Device::connectionLost(const std::string& cause) {
  m_impl->loseConnection(name() + " is not reachable: " + reachWords(cause));
  disconnect(false);
}

void Device::_impl::loseConnection(const std::string& text) {
  logProblem(text, true);
  setConnectError(text);
}

void Device::answeredOverSmb(bool guestForAccount) {
  m_impl->answered();
  if (m_impl->m_guestSession.exchange(guestForAccount) != guestForAccount) {
    if (guestForAccount)
      HALVIO_LOG("Device " << id() << ": its SMB server logged the account's credentials on as guest:"
                              " its files are the guest account's");
    else
      HALVIO_LOG("Device " << id() << ": its SMB server took the account's credentials again");
  }
  smbAnswered(*this);
}

bool Device::guestSession() const { return m_impl->m_guestSession.load(); }

void Device::_impl::logProblem(const std::string& line, bool unreachable) {
  // A spell of trouble holds few distinct lines; the bound only keeps a
  // device whose causes vary without end from growing the set.
  constexpr std::size_t kMostLines = 64;
  {
    boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
    if (m_loggedProblems.count(line)) return;
    if (m_loggedProblems.size() >= kMostLines) m_loggedProblems.clear();
    m_loggedProblems.insert(line);
    m_loggedUnreachable = m_loggedUnreachable || unreachable;
  }
  HALVIO_LOG("Device " << halvio::quotedForLog(m_id) << ": " << halvio::quotedForLog(line));
}

void Device::_impl::answered() {
  {
    boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
    m_loggedProblems.clear();
    if (!std::exchange(m_loggedUnreachable, false)) return;
  }
  HALVIO_LOG("Device " << halvio::quotedForLog(m_id) << ": answers over SMB again");
}

std::string Device::_impl::connectError() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_connectError;
}

void Device::_impl::setConnectError(const std::string& text) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_connectError = text;
}

std::string Device::connectWaitingFor() const { return m_impl->connectWaitingFor(); }

std::string Device::_impl::connectWaitingFor() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_connectWaitingFor;
}

void Device::_impl::setConnectWaitingFor(const std::string& text) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_connectWaitingFor = text;
}

void Device::_impl::disconnectDevice() {
  boost::lock_guard<boost::mutex> lock(m_connectMutex);
  if (boost::shared_ptr<DeviceConnector> connector = DeviceConnector::installed()) {
    try {
      connector->disconnect(m_owner);
    } catch (const std::exception& e) {
      HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                           << ": closing the peer connection failed: " << halvio::quotedForLog(e.what()));
    }
  }
  m_owner.disconnectFinished();
}
