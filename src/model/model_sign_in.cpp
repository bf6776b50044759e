#include "model/model.h"

#include <exception>
#include <string>

#include <boost/thread/locks.hpp>

#include "cloud/halvio_client.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

// Signing in and out, and the peer-network sign-out's slot that reaches every
// device.

namespace {

// Makes the user's row the only active one; true when that made a new row
// (see DbHelper::setActiveUser). A database that cannot be written (its
// write lock held past the busy limit, a damaged file) only loses the
// remembered user: signing in goes on.
// error: why it was not stored, empty when it was.
bool storeUser(DbHelper& db, const std::string& signIn, const std::string& account, std::string& error) {
  error.clear();
  try {
    return db.setActiveUser(signIn, account);
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: cannot store the active user: " << halvio::quotedForLog(e.what()));
    error = e.what();
    if (error.empty()) error = "the database refused it without a message";
    return false;
  }
}

}  // namespace

void Model::login(const std::string& user, const std::string& password) {
  {
    boost::lock_guard<boost::mutex> lock(m_sessionMutex);
    m_signOutsAtSignIn = m_signOuts;
  }
  // Nothing is stored before the service has accepted the sign-in: a
  // refused one leaves the database as it was (the user active before stays
  // active, with its offline view).
  setError(0, 0);
  m_serviceUnreached.store(false);
  setState(State::Login);

  if (user.empty()) {
    // Nothing to ask the service with.
    setError(0, 3, "no user name to sign in with (nothing was sent to the service)");
    stateObject()->onLoginFinished(false);
    return;
  }

  bool signedIn = false;
  std::string cause;
  int refusal = 0;
  try {
    signedIn = m_cloud->login(user, password);
    if (!signedIn) {
      cause = m_cloud->lastLoginError();
      refusal = m_cloud->lastLoginStatus();
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: cloud sign-in failed: " << halvio::quotedForLog(e.what()));
    cause = e.what();
  }
  if (!signedIn) {
    // A service that cannot be reached is no network for the stored user:
    // the offline view shows what this computer holds and reaches the
    // devices at home on the local network, and the sign-in is
    // asked again once the service answers. Never for another user, nor
    // for an answer of the service.
    const bool unreached = m_cloud->lastLoginUnreached() && isStoredUser(user);
    m_serviceUnreached.store(unreached);
    // A wrong password and a service out of reach are different things to
    // the user: only the service's 401 says "Invalid user name or password".
    {
      boost::lock_guard<boost::mutex> lock(m_errorMutex);
      m_error = cloudSignInError(refusal, cause, unreached);
      // The stored user's devices are reached at home without the service,
      // with the credentials this sign-in carried.
      m_serviceOutage = unreached ? cause : std::string();
      if (unreached) {
        m_accountUser = user;
        m_accountPassword = password;
      }
    }
    stateObject()->onLoginFinished(false);
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(m_errorMutex);
    m_serviceOutage.clear();
    m_accountUser = user;
    m_accountPassword = password;
  }
  // The account is active before the online state is announced: whatever
  // follows that state (the refresh's save, the photo backup's records) is
  // the account's own. The list in memory is still the offline view's, so
  // it is not stored again here; the refresh stores this account's.
  storeActiveUser(user, m_cloud->accountName(), /*storeDevices=*/false);
  stateObject()->onLoginFinished(true);
}

bool Model::signedOutSinceSignIn() {
  boost::lock_guard<boost::mutex> lock(m_sessionMutex);
  return m_signOuts != m_signOutsAtSignIn;
}

void Model::storeActiveUser(const std::string& signIn, const std::string& account, bool storeDevices) {
  boost::lock_guard<boost::mutex> lock(m_sessionMutex);
  // The user signed out while this sign-in ran (the sign-out is offered as
  // soon as the Model is online): storing the user now would undo it.
  if (m_signOuts != m_signOutsAtSignIn) {
    HALVIO_LOG("Model: signed out during the sign-in; the user is not stored");
    return;
  }
  // The database drops its catalogue when this makes a new user row active
  // (the stored devices were someone else's). Once refreshed, the list in
  // memory is this user's: store it again rather than lose it.
  std::string notStored;
  if (storeUser(*m_db, signIn, account, notStored) && storeDevices) saveDevices();
  noteStored(kUserStored, notStored);
}

bool Model::isStoredUser(const std::string& signIn) {
  try {
    DbHelper db(nullptr);
    std::string stored;
    return db.getActiveUser(&stored) != -1 && stored == signIn;
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: cannot read the active user: " << e.what());
    return false;
  }
}

void Model::logout(bool forgetUser) {
  setError(0, 0);
  m_serviceUnreached.store(false);
  m_deviceListKnown.store(false);
  // Every device is signed out below, also those the offline view reached.
  m_devicesOffline.store(false);
  {
    boost::lock_guard<boost::mutex> lock(m_errorMutex);
    m_serviceOutage.clear();
    m_accountUser.clear();
    m_accountPassword.clear();
  }
  {
    boost::lock_guard<boost::mutex> lock(m_sessionMutex);
    ++m_signOuts;
    if (forgetUser) m_db->clearActiveUser();
  }
  setState(State::Logout);
  try {
    if (m_p2p && m_p2p->state() != P2PManager::Idle) {
      m_p2p->logout();
    } else {
      // No peer network to leave (its sign-in failed, or there is none):
      // the devices it did not hold back are signed out all the same.
      onP2PLogoutStarted();
    }
    m_cloud->logout();
    setState(hasActiveUser() ? State::Cached : State::Initial);
  } catch (const std::exception& e) {
    HALVIO_LOG("Model: sign-out failed: " << halvio::quotedForLog(e.what()));
    setError(-1, 4);
  }
}

void Model::onP2PLogoutStarted() {
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (const auto& device : m_devices) device->onLogout();
}
