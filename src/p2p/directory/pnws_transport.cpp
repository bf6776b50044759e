/*
 * Carries an envelope to the service over HTTPS and reads back status and body, or reads the same
 * from bytes already at hand. Both ways use the same HTTP response reader and end in a pnws_reply,
 * whose failure text is empty when the reply was read whole. HTTP error statuses are not failures
 * here; the caller judges them.
 */
#include "p2p/directory/pnws_transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "cloud/http_client.h"
#include "platform/base64.h"
#include "platform/exchange_abort.h"
#include "platform/seconds_text.h"

namespace {

http::options httpOptionsOf(const pnws_options& options) {
  http::options http;
  // Zero or a negative limit falls back to 30000 ms. A setting of 5000 bounds each wait and also
  // the whole exchange to 5 s.
  const auto limit = std::chrono::milliseconds(options.timeout_ms > 0 ? options.timeout_ms : 30000);
  http.timeout = limit;
  http.exchangeLimit = limit;  // the whole exchange: a peer that trickles fails too
  http.caFile = options.ca_file;
  http.maxBodyBytes = static_cast<std::size_t>(options.recv_maxlength);
  return http;
}

// Why a request failed, in words, from what the client saw of it.
std::string causeOf(const http::client& request, const http::options& options, const std::exception& error) {
  // The order decides which cause is named when several hold: a program stop comes before a time
  // limit, and both before what the exception says.
  if (halvio::exchangesAborted()) return "stopped before the service answered";
  if (request.timedOut()) return "no answer within " + halvio::secondsText(options.timeout) + " s";
  if (request.response.cutOff()) return "closed the connection before its reply was whole";
  if (!request.transportFailure().empty()) return request.transportFailure();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::string what = system->what();
    // Name lookup errors are recognised by their text, so this depends on the message starting
    // with "resolve".
    if (what.compare(0, 7, "resolve") == 0) return "host not found (" + what + ")";
    const int code = system->code().value();
    if (code == ECONNREFUSED) return "connection refused";
    if (code == EHOSTUNREACH || code == ENETUNREACH) return "no route to the host";
    return "cannot connect (" + what + ")";
  }
  if (dynamic_cast<const http::http_error*>(&error) != nullptr)
    return std::string("sent a reply that is not valid HTTP (") + error.what() + ")";
  return error.what();
}

// Reply bytes handed out as a byte stream that then ends.
class ReplyBytes : public halvio::http_detail::ByteChannel {
 public:
  explicit ReplyBytes(const std::string& bytes) : bytes_(bytes) {}
  long readSome(void* data, std::size_t size) override {
    // Never passes the end, so at_ stays within the bytes: 10 bytes read 4 at a time give 4, 4, 2
    // and then 0, which marks the end.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  long writeSome(const void*, std::size_t size) override { return static_cast<long>(size); }

 private:
  // A reference, not a copy: the string must outlive the channel.
  const std::string& bytes_;
  std::size_t at_ = 0;
};

}  // namespace

pnws_reply pnws_post(const pnws_config& config, const pnws_options& options, const std::string& envelope) {
  pnws_reply reply;
  // Tests the flag, not the text, so even an empty host name that was stored counts as a proxy.
  if (config.proxy_host.set) {
    reply.failure = "a proxy is set, which the directory client cannot use (nothing was sent)";
    return reply;
  }
  // The variable shares its name with the namespace; http::client below still compiles because
  // lookup before :: ignores variables.
  const http::options http = httpOptionsOf(options);
  http::client request(0, http);
  try {
    request.headers["Authorization"] = "Basic " + halvio::encodeBase64(config.user.text + ":" + config.password.text);
    request.headers["Content-Type"] = "text/xml; charset=utf-8";
    // SOAP 1.1 over HTTP requires this header; the quoted empty value matches the empty actions
    // the interface declares.
    request.headers["SOAPAction"] = "\"\"";
    request.body.assign(envelope.begin(), envelope.end());
    request.request(config.service_address.text);
    const int status = request.response.readStatusCode();
    const std::vector<char>& body = request.response.readBody();
    // Status and body are stored only once both were read, so a failure never comes with half a
    // reply.
    reply.status = status;
    reply.body.assign(body.begin(), body.end());
  } catch (const std::exception& e) {
    reply.failure = causeOf(request, http, e);
  }
  return reply;
}

pnws_reply pnws_read_reply(const std::string& bytes, const pnws_options& options) {
  pnws_reply reply;
  const http::options http = httpOptionsOf(options);
  ReplyBytes channel(bytes);
  halvio::http_detail::ssl_iostream_device device(channel);
  http::response response(device, http);
  try {
    const int status = response.readStatusCode();
    const std::vector<char>& body = response.readBody();
    reply.status = status;
    reply.body.assign(body.begin(), body.end());
  } catch (const http::http_error& e) {
    reply.failure = response.cutOff() ? "closed the connection before its reply was whole"
                                      : std::string("sent a reply that is not valid HTTP (") + e.what() + ")";
  }
  return reply;
}
