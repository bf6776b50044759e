#pragma once

#include <string>
#include <vector>

namespace halvio::test {

// The name the bed's cloud account service is reached by: the product's
// default address of the service is a host name, so the tests resolve one
// too (".test" is reserved: no name server outside knows it).
constexpr const char* kCloudHostName = "cloud.halvio.test";

// Gives the calling process (and every program it starts) name files of its
// own: a private mount namespace in which /etc/hosts, /etc/resolv.conf and
// /etc/nsswitch.conf are files of this process's, bound over the system's
// (nothing outside sees them). The hosts file starts as a copy of the
// system's; names are looked up in it, then asked of kNoNameServer, an
// address no route leads to inside a private network namespace: a name the
// file does not hold finds no name server reachable ("Temporary failure in
// name resolution"), as at home without the internet. Call it first thing
// in main, before any thread starts, after enterPrivateNetwork. Idempotent;
// without the rights (not root) nothing changes and privateNames() is false.
void enterPrivateNames();
bool privateNames();

// The name server the resolver asks when no name server is reachable.
constexpr const char* kNoNameServer = "192.0.2.53";

// name resolves to address from now on (its own line of the hosts file,
// replacing one it had). Only while nothing resolves a name: the file is
// rewritten in place. Throws std::runtime_error without privateNames().
void setHostAddress(const std::string& name, const std::string& address);
// name is in the hosts file no more: it resolves only through the name
// server. Nothing when it was not there.
void removeHost(const std::string& name);
// The name server the resolver asks (kNoNameServer at first): a double on
// the private network that answers names, or says there is no such name.
void setNameServer(const std::string& address);

// While it lives, the resolver asks the name server at address, then again
// none that is reachable (kNoNameServer).
class NameServerInUse {
 public:
  explicit NameServerInUse(const std::string& address) { setNameServer(address); }
  ~NameServerInUse() { setNameServer(kNoNameServer); }
  NameServerInUse(const NameServerInUse&) = delete;
  NameServerInUse& operator=(const NameServerInUse&) = delete;
};

// The address a client is given for a double of the cloud service on
// address and port: "https://cloud.halvio.test:PORT", the name made to
// resolve to address here, where this process has name files of its own;
// else "https://ADDRESS:PORT".
std::string cloudBaseUrl(const std::string& address, unsigned port);
// The names a certificate of that double is issued for: the cloud's host
// name and the address.
std::vector<std::string> cloudCertificateNames(const std::string& address);

}  // namespace halvio::test
