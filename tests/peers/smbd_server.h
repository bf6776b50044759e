#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/temp_dir.h"

namespace halvio::test {

class ChildProcess;

// One share of the test smbd.
struct SmbdShare {
  std::string name;
  // Local folder served; empty: a fresh folder below the server's temp folder.
  std::string path;
  bool readOnly = false;             // "read only = yes"
  std::vector<std::string> lines;    // further "key = value" lines of the share
};

// What smbd reports for free space, through a "dfree command" script: its
// output is "TOTAL FREE BLOCKSIZE" (numbers of blocks of BLOCKSIZE bytes).
struct SmbdDiskFree {
  std::uint64_t totalBlocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint32_t blockSize = 1024;
};

// A further SMB account of the test smbd, mapped onto an existing Unix
// account (smbd looks the account up; none is created on the machine).
struct SmbdUser {
  std::string name;         // the SMB user name
  std::string unixAccount;  // e.g. "nobody"
  std::string password;
};

struct SmbdOptions {
  std::string address = "127.0.0.1";   // another 127.x address is added to lo first
  std::uint16_t port = 445;
  std::string user = "halvio";          // mapped onto the Unix account root
  std::string password = "halvio-pw";
  SmbdShare share{"data", {}, false, {}};
  std::vector<SmbdShare> extraShares;
  std::vector<SmbdUser> extraUsers;
  bool offerNT1 = true;                 // false: "server min protocol = SMB2"
  bool unicode = true;                  // false: "unicode = no"
  bool rpcHelpersOnDemand = true;       // false: "rpc start on demand helpers = no"
  std::optional<int> keepaliveSeconds;  // "keepalive = N"
  std::optional<SmbdDiskFree> diskFree; // "dfree command = <script>"
  std::vector<std::string> globalLines; // further lines of [global]
  int debugLevel = 1;
  std::chrono::milliseconds startTimeout{30000};
};

// A real Samba smbd for tests, speaking NT1 (SMB1) on address:port of the
// calling process's network namespace, which must be a private one (the test
// main enters one; HALVIO_REQUIRE_PRIVATE_NETWORK() skips otherwise).
//
// Everything smbd writes (config, passdb, locks, state, caches, logs, the
// shares' folders unless given) lives in one temp folder removed by the
// destructor. smbd runs as "smbd -F -s CONF", an ordinary child of this
// process; it makes itself a session of its own, so the signal it sends its
// process group on exit never reaches the test process. stop() and kill() also
// end the samba-dcerpcd (and its rpcd_* workers) that smbd may have started,
// found by the config path on their command lines.
//
// Not thread-safe: one owner thread. Construction prepares the folders and the
// config (so a test can fill sharePath() first); start() starts smbd.
class SmbdServer {
 public:
  explicit SmbdServer(SmbdOptions options = {});
  ~SmbdServer();
  SmbdServer(const SmbdServer&) = delete;
  SmbdServer& operator=(const SmbdServer&) = delete;

  // Starts smbd and returns once address:port accepts connections. Throws
  // std::runtime_error (with the end of smbd's log) when it does not come up.
  // May be called again after stop() or kill(): same folders, same shares.
  void start();

  // SIGTERM, then SIGKILL after a bound; also ends samba-dcerpcd and workers.
  // Never throws. Returns true when no process of this server is left.
  bool stop();

  // SIGKILL to smbd and every process of this server at once, including the
  // ones serving open connections: peers see their connections drop.
  bool kill();

  bool running();
  int pid() const;  // smbd's main pid, -1 when not started

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return options_.port; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& shareName() const { return options_.share.name; }
  // Local folder of the main share, or of the share called `name`.
  const std::string& sharePath() const { return options_.share.path; }
  const std::string& sharePath(const std::string& name) const;
  const std::string& root() const { return dir_.path(); }
  const std::string& configPath() const { return configPath_; }
  // How long the last start() took, until the port accepted.
  std::chrono::milliseconds startDuration() const { return startDuration_; }

  // smbd's own log and its standard output and error, for diagnostics.
  std::string log() const;

 private:
  void prepare();
  std::string configText() const;
  void addPassword();
  void ensureAddress() const;
  bool waitUntilAccepting(std::chrono::milliseconds limit);

  SmbdOptions options_;
  TempDir dir_;
  std::string configPath_;
  bool passwordAdded_ = false;
  std::unique_ptr<ChildProcess> smbd_;
  std::chrono::milliseconds startDuration_{0};
};

// True when this process's network namespace has no default route, IPv4 or
// IPv6: a private one made for tests, never the machine's own.
bool inPrivateNetworkNamespace();

// Command line of Samba's smbclient speaking NT1 only to `server` (user and
// password included); append the rest, e.g. {"-c", "ls"}. With an empty
// `share` it lists the shares (-L).
std::vector<std::string> smbclientCommand(const SmbdServer& server, const std::string& share = {});

}  // namespace halvio::test
