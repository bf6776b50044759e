/*
 * Runs a TLS client over a ByteChannel by giving OpenSSL a custom BIO whose callbacks call the
 * channel. The constructor prepares the trust store, the expected peer name and the BIO; handshake
 * connects and checks the certificate, and readSome and writeSome carry the data afterwards. If
 * the preparation stops early, ssl stays null and each of these calls fails at once. Peer collects
 * what the callbacks saw, from which handshake words its error.
 */
#include "cloud/detail/tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace halvio::http_detail {

// What the BIO saw of the peer: its first bytes and how its stream ended,
// so that a failed handshake can say what the server did.
struct TlsSession::Peer {
  ByteChannel* channel = nullptr;
  std::string firstBytes;  // up to 16
  bool closed = false;     // the peer ended the stream
  bool failed = false;     // a read or write failed (an error, a time-out, a stop)
};

namespace {

TlsSession::Peer* peerOf(BIO* bio) { return static_cast<TlsSession::Peer*>(BIO_get_data(bio)); }

int bioRead(BIO* bio, char* data, int size) {
  // With no retry flag set, OpenSSL takes a failed read as final instead of asking for another
  // try.
  BIO_clear_retry_flags(bio);
  TlsSession::Peer* peer = peerOf(bio);
  long n = peer->channel->readSome(data, static_cast<std::size_t>(size));
  // Collects at most 16 bytes across reads: after 5 bytes, a read of 100 adds 11.
  if (n > 0 && peer->firstBytes.size() < 16)
    peer->firstBytes.append(data, static_cast<std::size_t>(std::min<long>(n, 16 - peer->firstBytes.size())));
  peer->closed = peer->closed || n == 0;
  peer->failed = peer->failed || n < 0;
  return n > 0 ? static_cast<int>(n) : (n == 0 ? 0 : -1);
}

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  TlsSession::Peer* peer = peerOf(bio);
  long n = peer->channel->writeSome(data, static_cast<std::size_t>(size));
  peer->failed = peer->failed || n <= 0;
  return n > 0 ? static_cast<int>(n) : -1;
}

// OpenSSL flushes the BIO during the handshake and needs a success; nothing is buffered here, so
// there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // A BIO not marked as initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* channelMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvio channel");
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string lastError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// A TLS record begins with its content type (20 to 24) and version 3.x.
bool looksLikeTls(const std::string& bytes) {
  // No bytes count as TLS, so that a silent or closing peer is named by the later checks of
  // handshake. A reply "HTTP/1.1" starts with 72 and fails the range; 22 followed by 3 passes.
  if (bytes.empty()) return true;
  const auto type = static_cast<unsigned char>(bytes[0]);
  return type >= 20 && type <= 24 && (bytes.size() < 2 || bytes[1] == 3);
}

bool isIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

struct TlsSession::Handles {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~Handles() {
    SSL_free(ssl);  // also frees the BIO
    SSL_CTX_free(context);
  }
};

TlsSession::TlsSession(ByteChannel& channel, const std::string& host, const std::string& caFile)
    : handles_(new Handles), peer_(new Peer), host_(host) {
  peer_->channel = &channel;
  ERR_clear_error();
  handles_->context = SSL_CTX_new(TLS_client_method());
  if (!handles_->context) {
    error_ = lastError("context");
    return;
  }
  SSL_CTX_set_options(handles_->context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(handles_->context)
                              : SSL_CTX_load_verify_locations(handles_->context, caFile.c_str(), nullptr);
  if (loaded != 1) {
    error_ = lastError("CA bundle");
    return;
  }
  SSL_CTX_set_verify(handles_->context, SSL_VERIFY_PEER, nullptr);
  handles_->ssl = SSL_new(handles_->context);
  if (!handles_->ssl) {
    error_ = lastError("session");
    return;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(handles_->ssl);
  // An address is compared with the certificate's IP entries; a name is matched as a host name and
  // also sent as SNI, which does not allow address literals.
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(handles_->ssl, host.c_str());
  }
  BIO* bio = BIO_new(channelMethod());
  // The BIO only borrows the Peer, which must therefore live as long as the session's traffic.
  BIO_set_data(bio, peer_.get());
  // One BIO serves both directions; passed twice, it still hands over a single reference, which
  // SSL_free releases.
  SSL_set_bio(handles_->ssl, bio, bio);
  SSL_set_connect_state(handles_->ssl);
}

TlsSession::~TlsSession() = default;

bool TlsSession::handshake() {
  if (!handles_->ssl) return false;
  ERR_clear_error();
  if (SSL_connect(handles_->ssl) == 1) return true;
  // The order matters: a rejected certificate comes first, then a peer that does not speak TLS,
  // since a plain HTTP server may also close the connection and would otherwise be reported as cut
  // off.
  long verify = SSL_get_verify_result(handles_->ssl);
  if (verify != X509_V_OK) {
    error_ = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
  } else if (!looksLikeTls(peer_->firstBytes)) {
    error_ = peer_->firstBytes.compare(0, 5, "HTTP/") == 0
                 ? "the server does not speak TLS (it answered in plain HTTP)"
                 : "the server does not speak TLS";
  } else if (peer_->closed) {
    error_ = "the server closed the connection during the TLS handshake";
    cutOff_ = true;
  } else if (peer_->failed) {
    error_ = "the connection failed during the TLS handshake";
    cutOff_ = true;
  } else {
    error_ = lastError("TLS");
  }
  ERR_clear_error();
  return false;
}

long TlsSession::readSome(void* data, std::size_t size) {
  if (!handles_->ssl) return -1;
  int n = SSL_read(handles_->ssl, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
  if (n > 0) return n;
  // Must come before the error queue is cleared, because SSL_get_error looks into it.
  int reason = SSL_get_error(handles_->ssl, n);
  ERR_clear_error();
  return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

long TlsSession::writeSome(const void* data, std::size_t size) {
  if (!handles_->ssl) return -1;
  int n = SSL_write(handles_->ssl, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
  // Leaves no stale entry that could mislead SSL_get_error in a later read on this thread.
  ERR_clear_error();
  return n > 0 ? n : -1;
}

}  // namespace halvio::http_detail
