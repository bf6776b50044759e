#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "doubles/cloud/scripted_http_server.h"
#include "doubles/cloud/token_registry.h"

namespace halvio::test {

// One device of the simulated account, as the service lists it and as its
// management daemon answers through the relay.
struct CloudDevice {
  std::string username;        // the device's id; empty: the Device element has no "username"
  std::string alias;
  std::string model;
  std::string id;              // cloud id
  std::string serial;
  std::string firmware = "6.2.4";
  bool online = true;
  std::string onlineText;      // when set, sent instead of "true"/"false"
  std::string smbUsername;
  bool withSmbUsername = false;
  std::string owner;           // owner/User_Name
  std::string account;         // sign-in name of the only account that lists it; empty: every account
  // Relay answers: SystemInfo and the address lists (ip, state; empty state: none).
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::pair<std::string, std::string>> aggregates;
  bool systemInfoWithoutResult = false;  // relay answers SystemInfo with a document without result
};

// One more account the service accepts besides the one of the options.
struct CloudAccount {
  std::string user;
  std::string password;
  std::string accountName;  // "P2P-Username" of its sign-in; empty: no header
};

// A peer network of the account ("getNetworks").
struct CloudNetwork {
  std::string name;
  std::string owner;
};

// A request of the envelope kind, as the double decoded it.
struct CloudCall {
  std::string path;
  std::string moniker;
  std::string method;
  std::string bodyType;
  std::string bodyXml;     // inner XML of <body>
  std::string cookie;      // the Cookie header, empty when none
  std::string account;     // sign-in name of the session's account, empty when none
  std::string znlResource; // getznl: resource-id of the decoded document
};

// The cloud account service over HTTPS, written from the wire format: sign-in
// and sign-out, "/client/entry" with its dispatch, "getuser", "/remote/proxy",
// the relay "getznl", sessions and web links, with switches for faults. The
// envelope requests require both session cookies of the sign-in.
// Threads: the server's; configuration and log share one lock.
class CloudServiceDouble {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string certFile;
    std::string keyFile;
    std::string user = "alice";
    std::string password = "secret";
    std::string accountName = "alice-p2p";  // "P2P-Username" of the sign-in; empty: no header
    std::shared_ptr<TokenRegistry> tokens;  // made when null
  };

  // Reply framing of the envelope replies.
  enum class Framing { ContentLength, Chunked, CloseDelimited };

  explicit CloudServiceDouble(const Options& options);
  ~CloudServiceDouble();

  std::string baseUrl() const;  // "https://address:port"
  std::uint16_t port() const { return server_->port(); }
  TokenRegistry& tokens() { return *options_.tokens; }
  std::shared_ptr<TokenRegistry> tokenRegistry() const { return options_.tokens; }

  // --- account content
  void addDevice(const CloudDevice& device);
  void addNetwork(const CloudNetwork& network);
  void setGetuserName(const std::string& name);
  // Another account: a sign-in with its user and password is accepted, and
  // its session lists the devices of every account and its own.
  void addAccount(const CloudAccount& account);

  // --- faults
  void setSignInStatus(int status);                 // 0: by the credentials (200 or 401)
  // xs:error reply to a method ("getznl:<resource-id>" for one relay document).
  void failMethod(const std::string& method, const std::string& cause);
  void clearFailure(const std::string& method);     // the method answers again
  void nonXmlFor(const std::string& method);        // a body that is not XML
  // The reply body to a method (or "getznl:<resource-id>") exactly as given.
  void rawBodyFor(const std::string& method, const std::string& body);
  void withoutResultFor(const std::string& method); // a ZNL document without xs:result
  // An empty reply of that status to a method, with a Location when one is
  // given (a redirect).
  void statusFor(const std::string& method, int status, const std::string& location = {});
  void setFraming(Framing framing);
  // The sign-in accepts (200, or the status set) without any Set-Cookie: no
  // session.
  void signInWithoutSession(bool without);
  // Every reply, the sign-in's too, without framing (unframedReply); held:
  // the connection then stays open, as a server that keeps it alive does.
  void setUnframed(bool unframed, bool held);
  void dropMidList(bool drop);                      // getalldevices: half the body, then close
  void setNonHttp(bool nonHttp);                    // every reply is "SSH-2.0-x"
  void setDelay(std::chrono::milliseconds delay);
  void setLinkUri(const std::string& uri);          // web-link answer

  // --- what arrived
  std::vector<HttpRequestRecord> requests() const { return server_->requests(); }
  std::vector<CloudCall> calls() const;
  void clearLog();

 private:
  ScriptedReply handle(const HttpRequestRecord& request);
  ScriptedReply handleSignIn(const HttpRequestRecord& request);
  ScriptedReply handleEnvelope(const HttpRequestRecord& request);
  std::string answer(const CloudCall& call, bool& noResult);
  std::string relayAnswer(const CloudCall& call, bool& noResult);
  ScriptedReply frame(const std::string& body, bool dropHalf);

  Options options_;
  mutable std::mutex mutex_;
  std::vector<CloudDevice> devices_;
  std::vector<CloudNetwork> networks_;
  std::string getuserName_;
  std::vector<CloudAccount> accounts_;
  std::map<std::string, std::string> sessionAccounts_;  // JSESSIONID -> sign-in name
  int signInStatus_ = 0;
  std::map<std::string, std::string> failures_;
  std::map<std::string, bool> nonXml_;
  std::map<std::string, std::string> rawBodies_;
  std::map<std::string, bool> withoutResult_;
  std::map<std::string, std::pair<int, std::string>> statuses_;  // method -> status, Location
  Framing framing_ = Framing::ContentLength;
  bool dropMidList_ = false;
  bool withoutSession_ = false;
  bool unframed_ = false;
  bool held_ = false;
  bool nonHttp_ = false;
  std::chrono::milliseconds delay_{0};
  std::string linkUri_ = "https://share.example.test/l/abc123";
  std::vector<CloudCall> calls_;
  int sessions_ = 0;
  std::unique_ptr<ScriptedHttpServer> server_;
};

// The double's own encoders of the reply document.
std::string znlResult(const std::string& inner);
std::string znlError(const std::string& cause);

}  // namespace halvio::test
