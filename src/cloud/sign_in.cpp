// Sign-in, sign-out and the request routine every exchange with the service
// goes through (session cookies, requests in flight, cancellation).
#include <strings.h>

#include <stdexcept>
#include <system_error>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/detail/os_socket.h"
#include "cloud/detail/service_url.h"
#include "platform/base64.h"
#include "platform/url.h"
#include "platform/log.h"
#include "platform/seconds_text.h"

namespace {

bool cookieByte(unsigned char c) { return c >= 0x20 && c != 0x7F && c != ';'; }

}  // namespace

std::string base64Encode(const std::string& text) { return halvio::encodeBase64(text); }

HalvioClient::_impl::RequestCount::RequestCount(_impl& client) : client_(client) {
  std::lock_guard<std::mutex> lock(client_.m_requestsMutex);
  ++client_.m_activeRequests;
}

HalvioClient::_impl::RequestCount::~RequestCount() {
  std::lock_guard<std::mutex> lock(client_.m_requestsMutex);
  if (--client_.m_activeRequests == 0) client_.m_requestsDone.notify_all();
}

HalvioClient::_impl::_impl(HalvioClient* owner, const CloudSettings& settings)
    : m_settings(settings), m_owner(owner) {}

HalvioClient::_impl::~_impl() { waitUntilIdle(); }

void HalvioClient::_impl::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_requestsMutex);
  m_requestsDone.wait(lock, [this] { return m_activeRequests == 0; });
}

http::options HalvioClient::_impl::httpOptions() const {
  http::options options;
  options.timeout = m_settings.timeout;
  options.exchangeLimit = m_settings.timeout;
  options.caFile = m_settings.caFile;
  return options;
}

void HalvioClient::_impl::throwIfSilent(const http::client& request, const std::string& who) const {
  if (!request.timedOut()) return;
  throw std::runtime_error((who.empty() ? serviceName(request) : who) + " did not answer within " +
                           halvio::secondsText(m_settings.timeout) + " s");
}

void HalvioClient::_impl::throwIfCutOff(const http::client& request, const std::string& who) const {
  if (!request.response.cutOff()) return;
  throw std::runtime_error((who.empty() ? serviceName(request) : who) +
                           " closed the connection before its reply was whole");
}

std::string HalvioClient::_impl::userNameCopy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_userName;
}

std::string HalvioClient::_impl::accountNameCopy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accountName;
}

void HalvioClient::_impl::setState(ConnectionState state) {
  if (m_state.load() == state) return;
  m_state.store(state);
  m_owner->stateChanged(state);
}

void HalvioClient::_impl::checkCancelled() const {
  if (m_cancelled.load()) throw operation_cancelled();
}

std::string HalvioClient::_impl::cookieHeader() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string header;
  for (const auto& cookie : m_cookie) {
    if (!header.empty()) header += "; ";
    header += cookie.first + "=" + cookie.second;
  }
  return header;
}

// Keeps the name=value pair of every Set-Cookie of the reply; attributes are
// not sent back. A cookie with control bytes is dropped.
void HalvioClient::_impl::keepCookies(const http::response& response) {
  const std::map<std::string, std::string> cookies = cookiesOf(response);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& cookie : cookies) m_cookie[cookie.first] = cookie.second;
}

std::map<std::string, std::string> HalvioClient::_impl::cookiesOf(const http::response& response) {
  std::map<std::string, std::string> cookies;
  for (const auto& header : response.headerList) {
    if (strcasecmp(header.first.c_str(), "Set-Cookie") != 0) continue;
    std::string pair = header.second.substr(0, header.second.find(';'));
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    std::string name = pair.substr(0, equals), value = pair.substr(equals + 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    bool clean = !name.empty();
    for (unsigned char c : name + value) clean = clean && cookieByte(c);
    if (clean) cookies[name] = value;
  }
  return cookies;
}

std::string HalvioClient::_impl::serviceName(const http::client& request) {
  return "the cloud service at " + halvio::http_detail::hostPortText(request.host, request.port);
}

std::string HalvioClient::_impl::serviceName() const {
  std::string host, path;
  unsigned port = 0;
  bool tls = false;
  try {
    http::splitUrl(m_settings.baseUrl, host, port, path, tls);
  } catch (const std::system_error&) {
    return "the cloud service at " + m_settings.baseUrl;
  }
  return "the cloud service at " + halvio::http_detail::hostPortText(host, port);
}

void HalvioClient::_impl::throwNamed(const http::client& request, const std::string& peer) const {
  const std::string who = peer.empty() ? serviceName(request) : peer;
  throwIfSilent(request, who);
  throwIfCutOff(request, who);
  // A TLS handshake or write that failed shows as a reply that is not HTTP:
  // the reason it failed is the error.
  if (!request.transportFailure().empty()) throw std::runtime_error(who + ": " + request.transportFailure());
  try {
    throw;
  } catch (const http::http_error& e) {
    throw std::runtime_error(who + " sent a reply that is not valid HTTP (" + e.what() + ")");
  } catch (const std::system_error& e) {
    // A name that does not resolve or a connection refused: said of the
    // peer and its address. An address that is no URL, or a stop, is thrown
    // as it is.
    if (e.code() == std::errc::invalid_argument || e.code() == std::errc::operation_canceled) throw;
    throw std::system_error(e.code(), who + ": " + halvio::http_detail::contextOf(e));
  }
}

std::vector<char>& HalvioClient::_impl::readWholeBody(http::client& request, const std::string& peer) const {
  try {
    return request.response.readBody();
  } catch (const std::runtime_error&) {
    throwNamed(request, peer);
    throw;
  }
}

void HalvioClient::_impl::checkBaseAddress() const {
  // Over plain http the password would travel in clear text and any 200
  // answer would count as a signed-in account.
  if (strncasecmp(m_settings.baseUrl.c_str(), "https://", 8) != 0)
    throw std::runtime_error("The cloud service address must begin with https:// (nothing was sent)");
}

void HalvioClient::_impl::post(http::client& request, const std::string& path) {
  RequestCount count(*this);
  checkBaseAddress();
  checkCancelled();
  request.headers["Accept"] = "*/*";
  request.headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8";
  std::string cookies = cookieHeader();
  if (!cookies.empty()) request.headers["Cookie"] = cookies;
  try {
    request.request(halvio::cloud_detail::serviceUrl(m_settings.baseUrl, path));
    request.response.readHeaders();
  } catch (const std::runtime_error&) {
    throwNamed(request);
    throw;
  }
  // A head the time limit cut short is no whole head either.
  throwIfSilent(request);
  keepCookies(request.response);
}

bool HalvioClient::_impl::login(const std::string& user, const std::string& password) {
  setState(Connecting);
  m_cancelled.store(false);
  bool result = false;
  std::string error;
  int refusal = 0;
  bool unreached = false;
  http::client request(0, httpOptions());
  try {
    std::string body = "j_username=" + Url::encode(user) + "&j_password=" + Url::encode(password);
    request.body.assign(body.begin(), body.end());
    request.headers["Authorization"] = m_settings.signInAuthorization;
    post(request, "/auth/j_spring_security_check");
    const int status = request.response.readStatusCode();
    // A reply counts, a refusal included, only when it is whole: its body
    // as long as its framing says.
    readWholeBody(request);
    // An answer that lets the user in carries the session it opened: one
    // without a cookie opens none, and every later request would be refused.
    if ((status == 200 || status == 302) && cookiesOf(request.response).empty()) {
      HALVIO_LOG("Cloud sign-in answered " << status << " without a session cookie");
      error = serviceName(request) + " accepted the sign-in but gave no session";
    } else if (status == 200 || status == 302) {
      auto account = request.response.headers.find("P2P-Username");
      std::lock_guard<std::mutex> lock(m_mutex);
      m_userName = user;
      m_password = password;
      m_authorization = "Basic " + base64Encode(user + ":" + password);
      m_accountName = account == request.response.headers.end() ? std::string() : account->second;
      result = true;
    } else {
      HALVIO_LOG("Cloud sign-in refused with status " << status);
      error = "the service refused the sign-in (HTTP status " + std::to_string(status) + ")";
      refusal = status;
    }
  } catch (const std::runtime_error& e) {
    HALVIO_LOG("Cloud sign-in failed: " << halvio::quotedForLog(e.what()));
    error = e.what();
    if (error.empty()) error = "the sign-in request failed without a message";
    unreached = notReached(request, e);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loginError = error;
    m_loginStatus = refusal;
    m_loginUnreached = unreached;
  }
  setState(result ? Connected : Disconnected);
  return result;
}

bool HalvioClient::_impl::notReached(const http::client& request, const std::runtime_error& error) {
  // Silent, or the connection ended under the request or its reply.
  if (request.timedOut() || request.response.cutOff() || request.transportCutOff()) return true;
  // Nothing took the connection, or no name server answered for the
  // service's host name (a home without the internet). A certificate that
  // is not trusted, a reply that is no HTTP, a name server's "no such name"
  // or an address that is no URL are answers of a kind (or faults of the
  // settings), never an outage.
  const auto* failure = dynamic_cast<const std::system_error*>(&error);
  if (!failure) return false;
  if (halvio::http_detail::noNameServerAnswered(failure->code())) return true;
  const std::error_condition condition = failure->code().default_error_condition();
  for (const std::errc code : {std::errc::connection_refused, std::errc::connection_reset,
                               std::errc::connection_aborted, std::errc::host_unreachable,
                               std::errc::network_unreachable, std::errc::network_down, std::errc::timed_out})
    if (condition == code) return true;
  return false;
}

void HalvioClient::_impl::logout() {
  setState(Disconnecting);
  try {
    http::client request(0, httpOptions());
    post(request, "/auth/j_spring_security_logout");
  } catch (const std::runtime_error& e) {
    HALVIO_LOG("Cloud sign-out request failed: " << halvio::quotedForLog(e.what()));
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cookie.clear();
    m_userName.clear();
    m_password.clear();
    m_authorization.clear();
  }
  m_cancelled.store(true);
  setState(Disconnected);
}
