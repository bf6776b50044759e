/*
 * Runs a real smbd on a configuration generated from SmbdOptions and ends it with all its helpers.
 * The constructor checks the options and writes the files; start() adds the address and the
 * password file, launches smbd and polls its port. The path of smb.conf is on the command line of
 * the processes to be ended, which is how stop() and kill() find those that are not direct
 * children. start() refuses to run where a default route exists, before it changes anything on the
 * network.
 */
#include "peers/smbd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/child_process.h"
#include "peers/smbd_passdb.h"

namespace halvio::test {
namespace {

using Clock = std::chrono::steady_clock;
// Applied twice in stop(): to the main smbd, then to whatever is left.
constexpr std::chrono::milliseconds kStopGrace{5000};

// Every value goes into smb.conf or the password file as one line.
void requireOneLine(const std::string& what, const std::string& value) {
  // A line break inside a value would begin a setting of its own in smb.conf. NUL is searched as a
  // character, since a literal used as a set would end at it.
  if (value.find_first_of("\n\r", 0) != std::string::npos || value.find('\0') != std::string::npos)
    throw std::invalid_argument(what + " must be a single line");
}

void makeDir(const std::string& path, unsigned mode) {
  // The umask can narrow the mode of a new folder, so chmod sets it exactly afterwards.
  boost::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
}

bool acceptsConnections(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  // Only the handshake matters: the connection is closed without a byte sent.
  return ok;
}

std::string tail(const std::string& text, std::size_t max) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

bool inPrivateNetworkNamespace() {
  // The machine's own namespace has a way out: a default route through some
  // interface. A namespace made for tests has loopback and perhaps devices
  // the tests add, but no default route. /proc/self/net/* shows the reader's
  // own namespace.
  std::istringstream v4(readFile("/proc/self/net/route"));
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask;
    if (dest == "00000000" && mask == "00000000") return false;
  }
  std::istringstream v6(readFile("/proc/self/net/ipv6_route"));
  // Unlike the IPv4 table, this one has no header line to skip.
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, prefix, src, srcPrefix, next, metric, refcnt, use, flags, iface;
    f >> dest >> prefix >> src >> srcPrefix >> next >> metric >> refcnt >> use >> flags >> iface;
    // The prefix length is in hex. Entries on lo are passed over because the kernel lists an
    // unreachable default route there even in an isolated namespace.
    if (prefix == "00" && iface != "lo" && dest.find_first_not_of('0') == std::string::npos) return false;
  }
  return true;
}

// dir_ is complete before prepare() runs, so its destructor still runs when an option is refused
// with an exception.
SmbdServer::SmbdServer(SmbdOptions options) : options_(std::move(options)), dir_("halvio-smbd") {
  prepare();
}

SmbdServer::~SmbdServer() {
  // An exception that left the destructor would end the whole test process.
  try {
    stop();
  } catch (...) {
  }
}

void SmbdServer::prepare() {
  // Checked before any of these values reaches a file.
  for (const auto& value : {options_.address, options_.user, options_.password})
    requireOneLine("an smbd option", value);
  for (const auto& line : options_.globalLines) requireOneLine("a [global] line", line);
  const std::string& root = dir_.path();
  for (const char* sub : {"lock", "state", "cache", "pid", "ncalrpc", "shares"}) makeDir(root + "/" + sub, 0755);
  makeDir(root + "/private", 0700);

  // Takes the share by reference: the folder chosen for an empty path is stored in options_, where
  // configText() and sharePath() read it.
  auto setUpShare = [&](SmbdShare& share) {
    requireOneLine("a share name", share.name);
    requireOneLine("a share path", share.path);
    for (const auto& line : share.lines) requireOneLine("a share line", line);
    // The name becomes a [section] header and possibly a folder name, so brackets and slashes
    // cannot be allowed.
    if (share.name.empty() || share.name.find_first_of("[]/\\") != std::string::npos)
      throw std::invalid_argument("bad share name: " + share.name);
    // Only a folder of the server's own is created; a path that was given is used as it is.
    if (share.path.empty()) {
      share.path = root + "/shares/" + share.name;
      makeDir(share.path, 0755);
    }
  };
  setUpShare(options_.share);
  for (auto& share : options_.extraShares) setUpShare(share);

  // The SMB user name is mapped onto root: smbd needs a Unix account, and
  // creating one would change the machine for every other process on it.
  std::string map = "root = " + options_.user + "\n";
  for (const auto& user : options_.extraUsers) {
    requireOneLine("a user name", user.name);
    requireOneLine("a Unix account", user.unixAccount);
    // The Unix account stands on the left: a user "guest2" on "nobody" gives the line "nobody =
    // guest2".
    map += user.unixAccount + " = " + user.name + "\n";
  }
  writeFile(root + "/users.map", map);
  if (options_.diskFree) {
    std::ostringstream script;
    // With 1000 blocks, 500 of them free, of 1024 bytes, the script prints "1000 500 1024". It
    // ignores its arguments, so every share reports the same space.
    script << "#!/bin/sh\necho " << options_.diskFree->totalBlocks << ' ' << options_.diskFree->freeBlocks << ' '
           << options_.diskFree->blockSize << "\n";
    writeFile(root + "/dfree.sh", script.str(), 0755);
  }
  // Not for smbd: smbclientCommand() hands this file to smbclient.
  writeFile(root + "/client.conf", "[global]\n  client min protocol = NT1\n");
  configPath_ = root + "/smb.conf";
  // Comes last because the text needs the share paths that setUpShare() filled in.
  writeFile(configPath_, configText());
}

std::string SmbdServer::configText() const {
  const std::string& root = dir_.path();
  std::ostringstream c;
  // A "max log size" of 0 means no limit, so smbd does not rotate the file and log() can show it
  // from the start. "Bad User" turns an unknown user name into a guest, while a wrong password for
  // a known one is still refused.
  c << "[global]\n"
    << "  private dir = " << root << "/private\n"
    << "  lock directory = " << root << "/lock\n"
    << "  state directory = " << root << "/state\n"
    << "  cache directory = " << root << "/cache\n"
    << "  pid directory = " << root << "/pid\n"
    << "  ncalrpc dir = " << root << "/ncalrpc\n"
    << "  log file = " << root << "/smbd.log\n"
    << "  max log size = 0\n"
    << "  passdb backend = smbpasswd:" << root << "/private/smbpasswd\n"
    << "  username map = " << root << "/users.map\n"
    << "  server min protocol = " << (options_.offerNT1 ? "NT1" : "SMB2") << "\n"
    // Bound to the one address, so that servers on 127.0.0.1 and 127.0.0.2
    // can share a namespace.
    << "  interfaces = " << options_.address << "\n"
    << "  bind interfaces only = yes\n"
    << "  smb ports = " << options_.port << "\n"
    << "  disable netbios = yes\n"
    << "  map to guest = Bad User\n"
    << "  load printers = no\n"
    << "  disable spoolss = yes\n"
    << "  printcap name = /dev/null\n";
  // These settings are written only when an option asks for them; otherwise smbd's own default
  // holds.
  if (!options_.unicode) c << "  unicode = no\n";
  if (!options_.rpcHelpersOnDemand) c << "  rpc start on demand helpers = no\n";
  if (options_.keepaliveSeconds) c << "  keepalive = " << *options_.keepaliveSeconds << "\n";
  if (options_.diskFree) c << "  dfree command = " << root << "/dfree.sh\n";
  // Placed after the built-in settings, where a repeated key overrides the earlier one, and before
  // the first share header, which would end [global].
  for (const auto& line : options_.globalLines) c << "  " << line << "\n";
  auto share = [&](const SmbdShare& s) {
    c << "\n[" << s.name << "]\n"
      << "  path = " << s.path << "\n"
      << "  read only = " << (s.readOnly ? "yes" : "no") << "\n";
    for (const auto& line : s.lines) c << "  " << line << "\n";
  };
  share(options_.share);
  for (const auto& s : options_.extraShares) share(s);
  return c.str();
}

const std::string& SmbdServer::sharePath(const std::string& name) const {
  // The main share is looked at first, so it wins over an extra share of the same name.
  if (name == options_.share.name) return options_.share.path;
  for (const auto& s : options_.extraShares)
    if (s.name == name) return s.path;
  throw std::out_of_range("no share " + name);
}

void SmbdServer::addPassword() {
  // The accounts do not change after construction, so a restart keeps the file already written.
  if (passwordAdded_) return;
  // Written directly: running smbpasswd -a once per account cost a samba
  // tool's start-up each (most of a test smbd's start).
  std::vector<SmbdPassdbEntry> entries{{"root", options_.password}};
  for (const auto& user : options_.extraUsers) entries.push_back({user.unixAccount, user.password});
  writeSmbdPassdb(dir_.path() + "/private/smbpasswd", entries);
  // Set only after the write: if that throws, the next start() tries again.
  passwordAdded_ = true;
}

void SmbdServer::ensureAddress() const {
  if (options_.address == "127.0.0.1") return;
  // An address already on any device (a tap route's 5.1.2.3, say) is used there.
  CommandResult shown = runCommand({"ip", "-o", "-4", "addr", "show"});
  if (shown.output.find(" " + options_.address + "/") != std::string::npos) return;
  CommandResult added = runCommand({"ip", "addr", "add", options_.address + "/8", "dev", "lo"});
  if (added.exitCode != 0) throw std::runtime_error("cannot add " + options_.address + " to lo: " + added.output);
}

void SmbdServer::start() {
  if (running()) return;
  // Must stay ahead of ensureAddress(), which would otherwise add an address to the machine's own
  // loopback.
  if (!inPrivateNetworkNamespace())
    throw std::runtime_error("smbd is only started inside a private network namespace");
  auto begin = Clock::now();
  ensureAddress();
  addPassword();
  // -F keeps smbd in the foreground; a daemon would detach, and the child watched here would seem
  // to have exited.
  smbd_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"smbd", "-F", "-s", configPath_, "-d", std::to_string(options_.debugLevel)},
      dir_.path() + "/smbd.out");
  if (!waitUntilAccepting(options_.startTimeout)) {
    // Asked before stop(), after which smbd would look exited in either case.
    std::string why = smbd_->running() ? "did not accept connections in time" : "exited";
    stop();
    throw std::runtime_error("smbd " + why + " on " + options_.address + ":" + std::to_string(options_.port) +
                             "; log:\n" + tail(log(), 4000));
  }
  startDuration_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

bool SmbdServer::waitUntilAccepting(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Asked on every round, so an smbd that fails on its configuration ends the wait at once, not
    // after the whole limit.
    if (!smbd_->running()) return false;
    if (acceptsConnections(options_.address, options_.port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool SmbdServer::stop() {
  // SIGTERM to the main smbd: it ends the children serving connections (its
  // own process group) and exits.
  if (smbd_) smbd_->stop(kStopGrace);
  // samba-dcerpcd and its workers, and any straggler, by the config path.
  return stopProcessesWithArgument(configPath_, kStopGrace);
}

bool SmbdServer::kill() {
  // The children serving connections are forks with the same command line, so they are in this
  // list. The leading :: is needed because the member kill() hides the system call.
  for (pid_t pid : processesWithArgument(configPath_)) ::kill(pid, SIGKILL);
  if (smbd_) smbd_->kill();
  // With no grace time, this ends what the first pass missed and reports whether anything is left.
  return stopProcessesWithArgument(configPath_, std::chrono::milliseconds(0));
}

bool SmbdServer::running() { return smbd_ && smbd_->running(); }

int SmbdServer::pid() const { return smbd_ ? smbd_->pid() : -1; }

std::string SmbdServer::log() const {
  // Start-up errors may appear only in the output, before smbd has opened its log file, so both
  // are shown.
  return "--- smbd output ---\n" + readFile(dir_.path() + "/smbd.out") + "--- smbd log ---\n" +
         readFile(dir_.path() + "/smbd.log");
}

std::vector<std::string> smbclientCommand(const SmbdServer& server, const std::string& share) {
  std::vector<std::string> cmd{"smbclient"};
  if (share.empty()) {
    cmd.insert(cmd.end(), {"-L", server.address()});
  } else {
    cmd.push_back("//" + server.address() + "/" + share);
  }
  // -m caps the protocol at NT1 and the option sets the same floor, so nothing else can be
  // negotiated. With -s, smbclient reads the server's client.conf and not the machine's smb.conf.
  cmd.insert(cmd.end(), {"-p", std::to_string(server.port()), "-s", server.root() + "/client.conf", "-m", "NT1",
                         "--option=client min protocol=NT1", "-U", server.user() + "%" + server.password()});
  return cmd;
}

}  // namespace halvio::test
