#include "p2p/manager/p2p_manager_impl.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_layers.h"
#include "p2p/core/p2p_options.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/directory/pnws.h"
#include "p2p/util/device_identifier.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/secure_wipe.h"

namespace {

// The prefix of a refused registration's text that means a wrong user or
// password.
constexpr const char* kInvalidUser = "Invalid User";
constexpr std::size_t kInvalidUserLength = 12;

int managerSetBoth(p2p_context* context, const char* name, int value) {
  p2p_set_param_int(name, value);
  return p2p_set_ctx_param_int(context, name, value);
}

}  // namespace

P2PManagerImpl::P2PManagerImpl(P2PManagerSettings settings) : m_settings(std::move(settings)) {
  // The context is built on the virtual adapter over the process's TCP/IP
  // stack and the packet router; the stack comes up with the first context.
  p2p_install_layers();
  m_context = p2p_new();
  m_appOps.on_peer_closed = &P2PManagerImpl::appPeerClosed;
  m_appOps.on_stopping = &P2PManagerImpl::appStopping;
  m_appOps.on_stopped = &P2PManagerImpl::appStopped;
  m_appOps.on_register_error = &P2PManagerImpl::appRegisterError;
  m_adapterOps.on_adapter_opened = nullptr;
  m_adapterOps.on_adapter_configured = &P2PManagerImpl::adapterConfigured;
  m_adapterOps.on_adapter_closed = nullptr;
  p2p_init(m_context);
}

P2PManagerImpl::~P2PManagerImpl() {
  try {
    // A login running on another thread is cancelled and waited for; a
    // session it still finished is then signed out.
    logout();
    while (state() == LoggingIn || state() == LoggingOut) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logout();
  } catch (...) {
    // A destructor never throws; the log has what failed.
  }
  p2p_destroy(m_context);
  delete m_context;
}

int P2PManagerImpl::adapterConfigured(const char*, const char*, const char*, int, p2p_adapter*, void*) { return 0; }

std::string P2PManagerImpl::nodeName() {
  std::lock_guard<std::mutex> lock(m_credMutex);
  return m_nodeName;
}

std::string P2PManagerImpl::userName() {
  std::lock_guard<std::mutex> lock(m_credMutex);
  return m_user;
}

std::string P2PManagerImpl::password() {
  std::lock_guard<std::mutex> lock(m_credMutex);
  return m_password;
}

std::string P2PManagerImpl::loginError() {
  std::lock_guard<std::mutex> lock(m_credMutex);
  return m_loginError;
}

std::string P2PManagerImpl::logoutError() {
  std::lock_guard<std::mutex> lock(m_credMutex);
  return m_logoutError;
}

std::string P2PManagerImpl::controlServer() const {
  return "the control server " + m_settings.control_host + ":" + std::to_string(m_settings.control_port);
}

std::string P2PManagerImpl::nodeNameFor(const std::string& user) const {
  const std::string identifier =
      m_settings.device_identifier ? m_settings.device_identifier() : deviceIdentifier();
  return identifier.empty() ? user : "_SUB_" + user + "_" + identifier;
}

void P2PManagerImpl::storeCredentials(const std::string& user, const std::string& password, const std::string& node) {
  std::lock_guard<std::mutex> lock(m_credMutex);
  m_user = user;
  secure_wipe(m_password);
  m_password = password;
  m_nodeName = node;
}

int P2PManagerImpl::state() { return m_state.load(std::memory_order_acquire); }

void P2PManagerImpl::destroy() { delete this; }

// ---------------------------------------------------------------- login

void P2PManagerImpl::login(const char* user, const char* password) {
  const std::string given_user = user ? user : "";
  const std::string given_password = password ? password : "";
  const std::string node = nodeNameFor(given_user);
  loginStarted(given_user.c_str());

  bool relogin_lost = false;
  int refused = 1;  // 1: this call runs the login
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Every login keeps what it was given, whatever it answers: refused while
    // another login or a logout runs (-5) or signed in already (0), the new
    // user, password and node name are still what the Model copies for a
    // later restart of the tunnel. Stored with the state check, so a logout
    // that comes after it clears them and one that came before cannot.
    storeCredentials(given_user, given_password, node);
    int expected = Idle;
    if (!m_state.compare_exchange_strong(expected, LoggingIn, std::memory_order_acq_rel)) {
      if (expected != LoggedIn) {
        refused = -5;
      } else if (!m_sessionLost.load()) {
        refused = 0;
      } else {
        // The session ended by itself: tear it down and sign in again.
        m_state.store(LoggingOut, std::memory_order_release);
        relogin_lost = true;
      }
    }
    if (refused == 1) m_cancel.store(false, std::memory_order_release);
  }
  if (refused != 1) {
    // The session, or the login or logout that runs, stays as it is.
    {
      std::lock_guard<std::mutex> lock(m_credMutex);
      m_loginError = refused == 0 ? std::string() : "a sign-in or sign-out of the peer network is running";
    }
    loginFinished(refused);
    return;
  }
  if (relogin_lost) {
    p2p_logl(P2P_LOG_INFO, "Session lost: signing in again\n");
    teardown();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_state.store(LoggingIn, std::memory_order_release);
  }

  std::string why;
  const int code = runLogin(given_user, given_password, node, &why);
  // A sign-in that failed after its session started unregisters (the stop
  // sends the registration's end, on a new connection where the failure
  // closed the old one).
  if (code != 0) teardown();
  // The logout that cancelled it has cleared the credentials already; what
  // is stored now is a later login's, and stays.
  if (code != 0 && cancelled()) why = "cancelled by a sign-out";
  if (code != 0) p2p_logl(P2P_LOG_WARNING, "Peer network sign-in failed (%d): %s\n", code, why.c_str());
  {
    std::lock_guard<std::mutex> lock(m_credMutex);
    m_loginError = code == 0 ? std::string() : why;
    if (code == 0) m_peerErrors.clear();
  }
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_state.store(code == 0 ? LoggedIn : Idle, std::memory_order_release);
    m_cancel.store(false, std::memory_order_release);
  }
  loginFinished(code);
}

int P2PManagerImpl::loginCodeForStart(int result, const std::string& register_error) {
  if (result != -3) return -1;
  return register_error.compare(0, kInvalidUserLength, kInvalidUser) == 0 ? -2 : -6;
}

// The steps of a login after the state became LoggingIn; 0 or the failure
// code, with its cause in *why. What it started is recorded in m_started for
// teardown().
int P2PManagerImpl::runLogin(const std::string& user, const std::string& password, const std::string& node,
                             std::string* why) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_peers.clear();
  }
  const std::string control = controlServer();
  if (user.empty() && password.empty()) {
    *why = "no user name or password for the peer network";
    return -2;
  }
  if (node.size() > kMaxCredential || password.size() > kMaxCredential) {
    p2p_logl(P2P_LOG_ERROR, "Node name or password longer than %zu bytes\n", kMaxCredential);
    *why = "the user name or password is too long for the peer network";
    return -2;
  }

  std::optional<std::string> encoded = encodePassword(password);
  if (!encoded) {
    *why = "the password cannot be encoded";
    return -1;
  }

  // The peer-connection module first: it is process-wide, and a login that
  // cannot have it must leave the directory configuration of its owner alone.
  if (peerconn_init(&m_peerConnOps, this) < 0) {
    p2p_logl(P2P_LOG_ERROR, "The peer-connection module is in use\n");
    secure_wipe(*encoded);
    *why = "the peer-connection module is in use";
    return -3;
  }
  m_started.peer_module = true;
  applyParameters();

  pnws_options options = pnws_get_options();
  options.ca_file = m_settings.directory_ca_file;
  if (m_settings.directory_timeout_ms > 0) options.timeout_ms = m_settings.directory_timeout_ms;
  pnws_set_options(options);
  pnws_configure(user.c_str(), encoded->c_str(), m_settings.directory_address.c_str(),
                 m_settings.registration_address.c_str(), nullptr, 0, nullptr, nullptr);
  m_started.pnws = true;
  if (cancelled()) {
    secure_wipe(*encoded);
    *why = "cancelled by a sign-out";
    return -5;
  }

  {
    std::lock_guard<std::mutex> lock(m_registerErrorMutex);
    m_registerError.clear();
  }
  m_sessionLost = false;
  m_started.session = true;
  const int started = p2p_start(m_context, node.c_str(), password.c_str(), &m_appOps, this, &m_adapterOps, this);
  if (started < 0) {
    m_started.session = false;  // a failed start stops itself
    secure_wipe(*encoded);
    if (cancelled()) return -5;
    std::string register_error;
    {
      std::lock_guard<std::mutex> lock(m_registerErrorMutex);
      register_error = m_registerError;
    }
    p2p_logl(P2P_LOG_WARNING, "Session start failed: %d\n", started);
    const int code = loginCodeForStart(started, register_error);
    std::string cause = p2p_start_failure(m_context);
    if (code == -2) cause = "wrong user name or password (" + register_error + ")";
    if (cause.empty()) cause = "the session could not be started (" + std::to_string(started) + ")";
    *why = control + ": " + cause;
    return code;
  }
  if (cancelled()) {
    secure_wipe(*encoded);
    *why = "cancelled by a sign-out";
    return -5;
  }

  m_notifier = evmgr_new();
  if (m_notifier == nullptr || evmgr_init(m_notifier, &m_notifierOps, this) != 0 ||
      m_settings.notification_port < 1 || m_settings.notification_port > 65535 ||
      evmgr_set_host(m_notifier, m_settings.notification_host.c_str()) != 0 ||
      evmgr_set_port(m_notifier, m_settings.notification_port) != 0 ||
      evmgr_start(m_notifier, node.c_str(), encoded->c_str()) != 0) {
    p2p_logl(P2P_LOG_ERROR, "The notification client cannot be started (port %d)\n", m_settings.notification_port);
    secure_wipe(*encoded);
    *why = "the notification client for " + m_settings.notification_host + ":" +
           std::to_string(m_settings.notification_port) + " cannot be started";
    return -4;
  }
  secure_wipe(*encoded);

  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_networks.clear();
    m_memberNetworks.clear();
    m_peerLocks.clear();
    m_tables = true;
  }
  m_started.tables = true;

  // A directory that cannot be asked (not found, refused, silent, not
  // trusted) leaves the user's devices unknown: no tunnel could be opened, so
  // the sign-in fails with the cause rather than pass with no networks. A
  // reply that came (a fault, no networks) gives what it gives.
  std::string unreachable;
  p2p_list* fetched = pnws_get_networks(&unreachable);
  std::vector<NetworkPtr> networks;
  for (p2p_list_node* node_it = fetched->head; node_it != nullptr; node_it = node_it->next)
    networks.emplace_back(static_cast<p2p_network*>(node_it->data), &p2p_network_free);
  list_free(fetched);
  if (cancelled()) {
    *why = "cancelled by a sign-out";
    return -5;
  }
  if (!unreachable.empty()) {
    *why = "the directory service " + m_settings.directory_address + ": " + unreachable;
    return -7;
  }
  for (const NetworkPtr& network : networks) {
    if (cancelled()) {
      *why = "cancelled by a sign-out";
      return -5;
    }
    addNetwork(network, user);
  }
  if (cancelled()) {
    *why = "cancelled by a sign-out";
    return -5;
  }
  return 0;
}

void P2PManagerImpl::applyParameters() {
  managerSetBoth(m_context, "debug", 3);
  managerSetBoth(m_context, "reuse_connection_method", 1);
  managerSetBoth(m_context, "encryption", 1);
  p2p_set_param_str("peer_host", m_settings.control_host.c_str());
  managerSetBoth(m_context, "peer_port", m_settings.control_port);
  p2p_set_param_str("event_host", m_settings.event_host.c_str());
  managerSetBoth(m_context, "event_port", m_settings.event_port);
  m_context->request_limit_ms = m_settings.control_timeout_ms > 0 ? m_settings.control_timeout_ms : 0;
  m_context->open_limit_ms = m_settings.connect_timeout_ms > 0 ? m_settings.connect_timeout_ms : 0;
}

// The password as the services take it: encoder 0 (SHA-1 in hexadecimal).
std::optional<std::string> P2PManagerImpl::encodePassword(const std::string& password) {
  p2p_encoder* encoder = enc_engine_open(&m_context->engines, 0, nullptr);
  if (encoder == nullptr) {
    p2p_logl(P2P_LOG_ALWAYS, "Error accessing encription engine\n");
    return std::nullopt;
  }
  const auto length = static_cast<std::uint32_t>(password.size());
  std::string out(encoder->output_size(length) + 1, '\0');
  const int result = encoder->encrypt(reinterpret_cast<const std::uint8_t*>(password.data()), length, &out[0],
                                      out.size(), encoder);
  enc_engine_close(&m_context->engines, encoder);
  if (result != 0) {
    p2p_logl(P2P_LOG_ALWAYS, "Error encoding string\n");
    return std::nullopt;
  }
  out.resize(std::strlen(out.c_str()));
  return out;
}

// ---------------------------------------------------------------- logout

void P2PManagerImpl::logout() {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    {
      std::lock_guard<std::mutex> cred(m_credMutex);
      m_user.clear();
      m_nodeName.clear();
      secure_wipe(m_password);
      m_password.clear();
    }
    const int now = m_state.load(std::memory_order_acquire);
    if (now == LoggingIn) {
      m_cancel.store(true, std::memory_order_release);
    } else if (now != LoggedIn) {
      return;
    } else {
      m_state.store(LoggingOut, std::memory_order_release);
    }
  }
  if (m_state.load(std::memory_order_acquire) != LoggingOut) {
    // A login runs: cut its session start short (a start that has finished
    // is stopped); the login sees the cancel and undoes the rest.
    p2p_logl(P2P_LOG_INFO, "Logout during login: cancelling it\n");
    p2p_stop(m_context);
    return;
  }
  logoutStarted();
  teardown();
  logoutFinished(0);
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_state.store(Idle, std::memory_order_release);
}

void P2PManagerImpl::relogin() {
  std::string user;
  std::string password;
  {
    std::lock_guard<std::mutex> lock(m_credMutex);
    user = m_user;
    password = m_password;
  }
  P2PManager& self = *this;
  self.logout();
  if (!user.empty() && !password.empty()) self.login(user.c_str(), password.c_str());
  secure_wipe(password);
}

// Undoes whatever the current login started, in the order of a logout.
void P2PManagerImpl::teardown() {
  if (m_started.tables) closeAllNetworks();
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_peers.clear();
  }
  if (m_notifier != nullptr) {
    evmgr_stop(m_notifier);
    evmgr_free(m_notifier);
    m_notifier = nullptr;
  }
  if (m_started.peer_module) {
    peerconn_stop(peerconn_stop_mode::disconnect_members);
    peerconn_stop(peerconn_stop_mode::close_sessions);
    peerconn_cleanup();
    m_started.peer_module = false;
  }
  if (m_started.session) {
    p2p_stop(m_context);
    m_started.session = false;
    const std::string failure = p2p_sign_out_failure(m_context);
    std::lock_guard<std::mutex> lock(m_credMutex);
    m_logoutError = failure.empty() ? std::string() : controlServer() + ": " + failure;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_tables = false;
    m_networks.clear();
    m_memberNetworks.clear();
    m_peerLocks.clear();
  }
  m_started.tables = false;
  if (m_started.pnws) {
    pnws_release();
    m_started.pnws = false;
  }
  m_sessionLost = false;
}

// ---------------------------------------------------------------- core callbacks

void P2PManagerImpl::appPeerClosed(const char* peer, const char*, int, p2p_context*, void* owner) {
  static_cast<P2PManagerImpl*>(owner)->onPeerDisconnected(peer);
}

// At the beginning of every stop: one the server asked for (reason 1) loses
// the session from now on, before its end is reported.
void P2PManagerImpl::appStopping(int reason, p2p_context*, void* owner) {
  if (reason == 1) static_cast<P2PManagerImpl*>(owner)->m_sessionLost = true;
}

// At the end of every stop with a reason of 0 or more. During a logout it is
// that logout's own stop; while signed in the session ended by itself; while
// a login runs it is the login's undo or a cancel, which the login reports.
void P2PManagerImpl::appStopped(p2p_context*, void* owner) {
  auto* self = static_cast<P2PManagerImpl*>(owner);
  const int now = self->m_state.load(std::memory_order_acquire);
  if (now == LoggedIn) {
    p2p_logl(P2P_LOG_WARNING, "Session ended by the server\n");
    self->m_sessionLost = true;
    self->sessionStopped();
  } else if (now == LoggingOut) {
    self->sessionStopped();
  }
}

void P2PManagerImpl::appRegisterError(const char* text, void* owner) {
  auto* self = static_cast<P2PManagerImpl*>(owner);
  std::lock_guard<std::mutex> lock(self->m_registerErrorMutex);
  self->m_registerError = text ? text : "";
}
