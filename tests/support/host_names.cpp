/*
 * Gives the process its own hosts, resolver and switch files through bind mounts in a private
 * mount namespace, and rewrites the first two as tests change names or the name server.
 * enterPrivateNames must come first: it saves the system's hosts text and sets usable, without
 * which the setters throw and removeHost does nothing. The state is one object behind a mutex, and
 * each hosts change rebuilds the file from the saved text and the entries.
 */
#include "support/host_names.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace halvio::test {
namespace {

constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kResolver = "/etc/resolv.conf";
constexpr const char* kSwitch = "/etc/nsswitch.conf";

struct Names {
  std::mutex mutex;
  // Set on the first attempt, failed or not, so a second call doesn't stack more mounts.
  bool tried = false;
  bool usable = false;
  std::string systemHosts;                     // the system's hosts file, as it was
  std::map<std::string, std::string> entries;  // name -> address
};

Names& names() {
  static Names n;
  return n;
}

std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes text over the file in place (a bound file cannot be renamed over).
void writeInPlace(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("host names: cannot write ") + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error(std::string("host names: cannot write ") + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string resolverText(const std::string& server) {
  // One try of one second: a test never waits long for a server that is
  // not there.
  return "nameserver " + server + "\noptions timeout:1 attempts:1\n";
}

// Binds a file of this process's with text over target; the file itself is
// removed at once (the mount keeps it).
bool bindOwnFile(const std::string& folder, const char* name, const char* target, const std::string& text) {
  const std::string own = folder + "/" + name;
  {
    std::ofstream out(own, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  const bool bound = ::mount(own.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(own.c_str());
  return bound;
}

void writeHosts(Names& n) {
  std::string text = n.systemHosts;
  // Without this, a system file lacking a final newline would have the first entry glued to its
  // last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [name, address] : n.entries) text += address + " " + name + "\n";
  writeInPlace(kHosts, text);
}

}  // namespace

void enterPrivateNames() {
  Names& n = names();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (n.tried) return;
  n.tried = true;
  if (std::getenv("HALVIO_SHARED_NETWORK")) return;  // for debugging against host peers
  // Read before the bind, while the path still leads to the system's file.
  n.systemHosts = readWhole(kHosts);
  // A new mount namespace can still share mount events with the old one; making the whole tree
  // private keeps the binds below from spreading back to the system.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "test: no private mount namespace (%s); the cloud is reached by its address\n",
                 std::strerror(errno));
    return;
  }
  char folder[] = "/tmp/halvio-names-XXXXXX";
  if (!::mkdtemp(folder)) return;
  // The switch file names the hosts file first and DNS second, so no other source the system has
  // set up answers a host lookup.
  n.usable = bindOwnFile(folder, "hosts", kHosts, n.systemHosts) &&
             bindOwnFile(folder, "resolv.conf", kResolver, resolverText(kNoNameServer)) &&
             bindOwnFile(folder, "nsswitch.conf", kSwitch, "hosts: files dns\n");
  ::rmdir(folder);
  if (!n.usable) std::fprintf(stderr, "test: the name files could not be bound (%s)\n", std::strerror(errno));
}

bool privateNames() {
  Names& n = names();
  std::lock_guard<std::mutex> lock(n.mutex);
  return n.usable;
}

void setHostAddress(const std::string& name, const std::string& address) {
  Names& n = names();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (!n.usable) throw std::runtime_error("host names: this process has no name files of its own");
  n.entries[name] = address;
  writeHosts(n);
}

void removeHost(const std::string& name) {
  Names& n = names();
  std::lock_guard<std::mutex> lock(n.mutex);
  // erase returns 0 for a name that isn't there, which spares the rewrite.
  if (!n.usable || !n.entries.erase(name)) return;
  writeHosts(n);
}

void setNameServer(const std::string& address) {
  Names& n = names();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (!n.usable) throw std::runtime_error("host names: this process has no name files of its own");
  writeInPlace(kResolver, resolverText(address));
}

std::string cloudBaseUrl(const std::string& address, unsigned port) {
  std::string host = address;
  // Both calls take the mutex themselves and it isn't recursive, so this function must not hold
  // it.
  if (privateNames()) {
    setHostAddress(kCloudHostName, address);
    host = kCloudHostName;
  }
  return "https://" + host + ":" + std::to_string(port);
}

// Both forms are covered because cloudBaseUrl gives out the host name or the bare address,
// depending on privateNames().
std::vector<std::string> cloudCertificateNames(const std::string& address) {
  return {std::string("DNS:") + kCloudHostName, "IP:" + address};
}

}  // namespace halvio::test
