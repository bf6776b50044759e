// The two share-list tasks of a device: "Request shares" (the list the
// device's SMB server gives, on the event queue) and "Query DB" (the stored
// list, on the database queue).
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/locks.hpp>

#include "model/db/db_helper.h"
#include "model/device_impl.h"
#include "model/share.h"
#include "platform/log.h"
#include "smb/lanman.h"
#include "smb/smb_error.h"
#include "smb/smb_share.h"
#include "smb/smb_status.h"
#include "smb/srvsvc.h"
#include "platform/text_conversions.h"

namespace {

const char kGuestUser[] = "Guest";
const char kGuestPassword[] = "";

// Refusals of the RAP enumeration after which one guest pass is made.
bool guestMayHelp(const com_tobrant::SMBError& error) {
  const std::uint32_t status = static_cast<std::uint32_t>(error.code());
  return status == com_tobrant::status::kAccessDenied || status == com_tobrant::status::kLogonFailure;
}

// Lists the device's shares: DCE/RPC first, RAP when that fails, and once more
// both as "Guest" when RAP is refused access. host is the device key, which
// the device connection turns into the device's address. Returns false, with
// the last refusal in error, when the device gave no list.
// log takes each line about the device (logged once while it stays).
// reachable tells, after DCE/RPC failed without an SMB answer, whether the
// device is still connected: one that could not be connected, or whose
// connection was lost, gets no RAP try (it would only wait for the same
// connect again).
bool enumerateShares(const std::string& host, std::vector<com_tobrant::SMBShare>& listed, std::string& error,
                     const std::function<void(const std::string&)>& log, const std::function<bool()>& reachable) {
  bool guest = false;
  for (;;) {
    // No credentials: the device connection fills in the device's own.
    const char* user = guest ? kGuestUser : nullptr;
    const char* password = guest ? kGuestPassword : nullptr;
    listed.clear();
    try {
      com_tobrant::SrvSvc(host, user, password).enumerateShares(listed);
      return true;
    } catch (const std::runtime_error& e) {
      // An SMB answer (a refused pipe) says the device is there; anything
      // else with the device no longer connected says it is not.
      if (!dynamic_cast<const com_tobrant::SMBError*>(&e) && !reachable()) {
        log(std::string("share list failed: ") + e.what());
        error = e.what();
        return false;
      }
      log(std::string("srvsvc share list failed (") + e.what() + "), trying RAP");
    }
    listed.clear();
    try {
      com_tobrant::Lanman(host, user, password).enumerateShares(listed);
      return true;
    } catch (const com_tobrant::SMBError& e) {
      if (guest || !guestMayHelp(e)) {
        log(std::string("share list failed: ") + e.what());
        error = e.what();
        return false;
      }
      guest = true;
    }
  }
}

// refreshing is true for exactly as long as a "Request shares" task runs,
// whichever way it ends (also by an interruption).
class RefreshingFlag {
 public:
  explicit RefreshingFlag(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true); }
  ~RefreshingFlag() { m_flag.store(false); }
  RefreshingFlag(const RefreshingFlag&) = delete;
  RefreshingFlag& operator=(const RefreshingFlag&) = delete;

 private:
  std::atomic<bool>& m_flag;
};

}  // namespace

void Device::_impl::requestShares() {
  RefreshingFlag refreshing(m_refreshing);
  m_owner.sharesRequested(m_owner);

  std::vector<com_tobrant::SMBShare> listed;
  setSharesError(std::string());
  try {
    std::string error;
    if (!enumerateShares(
            m_id, listed, error, [this](const std::string& line) { logProblem(line); },
            [this] { return m_owner.isConnected(); })) {
      setSharesError(error.empty() ? "the device gave no share list" : error);
      m_refreshing.store(false);
      m_owner.sharesFailed(m_owner);
      return;
    }
  } catch (const std::exception& e) {
    // Anything but a runtime error from DCE/RPC, or anything but an SMB
    // refusal from RAP: the list stays as it was.
    logProblem(std::string("share list failed: ") + e.what());
    setSharesError(*e.what() ? e.what() : "the share list failed without a message");
    m_refreshing.store(false);
    m_owner.sharesFailed(m_owner);
    return;
  }

  // The list as announced: a copy made under the device mutex, handed out
  // after it is released, so a slot may wait for another thread that reads
  // the device's shares, and may read the copy for the whole emission.
  boost::ptr_vector<Share> announced;
  {
    boost::lock_guard<boost::recursive_mutex> lock(m_deviceMutex);
    m_shares.clear();
    for (const com_tobrant::SMBShare& entry : listed) {
      const std::string& name = entry.name();
      if (!name.empty() && name.back() == '$') continue;  // hidden (IPC$, admin shares)
      Share* share = new Share(&m_owner);
      m_shares.push_back(share);
      share->setName(name);
      share->setComment(com_tobrant::utf32ToUtf8(entry.remark()));
    }
    try {
      DbHelper db;
      db.saveShares(&m_owner, m_shares);
    } catch (const std::exception& e) {
      // The new list stays; the stored one is brought up to date next time.
      HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                           << ": cannot store the share list: " << halvio::quotedForLog(e.what()));
      setSharesError(std::string("the share list was not stored: ") + e.what());
    }
    for (const Share& share : m_shares) announced.push_back(share.copy().release());
  }
  m_refreshing.store(false);
  m_owner.sharesReceived(m_owner, announced);
}

std::string Device::sharesError() const { return m_impl->sharesError(); }

std::string Device::_impl::sharesError() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_sharesError;
}

void Device::_impl::setSharesError(const std::string& text) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_sharesError = text;
}

void Device::_impl::readShares() {
  try {
    DbHelper db;
    boost::lock_guard<boost::recursive_mutex> lock(m_deviceMutex);
    db.getShares(&m_owner, m_shares);
  } catch (const std::exception& e) {
    // The list holds what was read before the failure.
    HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                         << ": cannot read the stored shares: " << halvio::quotedForLog(e.what()));
  }
}
