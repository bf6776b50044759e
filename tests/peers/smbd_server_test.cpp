// The smbd every SMB test talks to, checked with Samba's own client speaking
// NT1: shares, listing, download and upload byte for byte, refused passwords,
// the variants, clean stops, and two test processes owning port 445 at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using std::chrono::milliseconds;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

CommandResult smbclient(const SmbdServer& server, const std::string& share, const std::string& commands) {
  auto cmd = smbclientCommand(server, share);
  if (!commands.empty()) cmd.insert(cmd.end(), {"-c", commands});
  return runCommand(cmd);
}

int connectTo(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Processes that belong to any smbd of ours started from this test process.
std::vector<pid_t> leftovers(const std::string& configPath) { return processesWithArgument(configPath); }

TEST(SmbdServer, ServesSharesOverNt1ToSmbclient) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer smbd;
  const std::string big = randomBytes(3 * 1024 * 1024 + 777, 1);  // spans many reads
  writeFile(smbd.sharePath() + "/big.bin", big);
  boost::filesystem::create_directories(smbd.sharePath() + "/folder");
  writeFile(smbd.sharePath() + "/folder/note.txt", "hello\n");
  smbd.start();
  std::cout << "smbd start took " << smbd.startDuration().count() << " ms\n";

  CommandResult list = smbclient(smbd, "", "");
  ASSERT_EQ(list.exitCode, 0) << list.output << smbd.log();
  EXPECT_TRUE(contains(list.output, smbd.shareName())) << list.output;

  CommandResult ls = smbclient(smbd, smbd.shareName(), "ls; ls folder\\*");
  ASSERT_EQ(ls.exitCode, 0) << ls.output;
  EXPECT_TRUE(contains(ls.output, "big.bin")) << ls.output;
  EXPECT_TRUE(contains(ls.output, std::to_string(big.size()))) << ls.output;
  EXPECT_TRUE(contains(ls.output, "note.txt")) << ls.output;

  TempDir local("halvio-client");
  const std::string got = local.path() + "/got.bin";
  CommandResult get = smbclient(smbd, smbd.shareName(), "get big.bin " + got);
  ASSERT_EQ(get.exitCode, 0) << get.output;
  EXPECT_TRUE(readFile(got) == big) << "downloaded bytes differ";

  const std::string upload = randomBytes(1024 * 1024 + 13, 2);
  writeFile(local.path() + "/up.bin", upload);
  CommandResult put = smbclient(smbd, smbd.shareName(), "put " + local.path() + "/up.bin folder\\up.bin");
  ASSERT_EQ(put.exitCode, 0) << put.output;
  EXPECT_TRUE(readFile(smbd.sharePath() + "/folder/up.bin") == upload) << "uploaded bytes differ";
}

TEST(SmbdServer, RefusesAWrongPassword) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.password = "right-one";
  SmbdServer smbd(options);
  smbd.start();
  auto cmd = smbclientCommand(smbd, smbd.shareName());
  cmd.back() = smbd.user() + "%wrong-one";
  cmd.insert(cmd.end(), {"-c", "ls"});
  CommandResult r = runCommand(cmd);
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "NT_STATUS_LOGON_FAILURE")) << r.output;
  EXPECT_EQ(smbclient(smbd, smbd.shareName(), "ls").exitCode, 0);
}

// The password file the server writes itself: each account signs in with its
// own password, whatever characters it holds (UTF-16 surrogate pairs
// included), and with no other.
TEST(SmbdServer, EachAccountSignsInWithItsOwnPasswordOnly) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  options.password = "p\xC3\xA4ss:w\xC3\xB6rd %1";  // a-umlaut, o-umlaut, ':' and '%'
  options.extraUsers.push_back({"second", "nobody", "emoji-\xF0\x9F\x98\x80-pw"});
  SmbdServer smbd(options);
  smbd.start();
  struct SignIn {
    std::string user, password;
    bool accepted;
  };
  const SignIn cases[] = {
      {smbd.user(), options.password, true},
      {"second", options.extraUsers[0].password, true},
      {"second", options.password, false},
      {smbd.user(), options.extraUsers[0].password, false},
      {smbd.user(), "p\xC3\xA4ss:w\xC3\xB6rd %2", false},
  };
  for (const SignIn& c : cases) {
    auto cmd = smbclientCommand(smbd, "");
    cmd.back() = c.user + "%" + c.password;
    CommandResult r = runCommand(cmd);
    EXPECT_EQ(r.exitCode == 0, c.accepted) << c.user << " / " << c.password << ": " << r.output;
    if (!c.accepted) {
      EXPECT_TRUE(contains(r.output, "NT_STATUS_LOGON_FAILURE")) << r.output;
    }
  }
}

// Ten starts and stops in a row, each after a share listing (which starts
// samba-dcerpcd and its workers): nothing of any of them is left running, and
// their folders are gone.
TEST(SmbdServer, StartsAndStopsTenTimesLeavingNothingBehind) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  std::vector<long> startMs, stopMs;
  for (int i = 0; i < 10; ++i) {
    std::string config, root;
    {
      SmbdServer smbd;
      config = smbd.configPath();
      root = smbd.root();
      smbd.start();
      startMs.push_back(smbd.startDuration().count());
      CommandResult list = smbclient(smbd, "", "");
      ASSERT_EQ(list.exitCode, 0) << list.output;
      bool dcerpcd = false;
      for (pid_t pid : leftovers(config))
        dcerpcd = dcerpcd || contains(readFile("/proc/" + std::to_string(pid) + "/cmdline"), "samba-dcerpcd");
      ASSERT_TRUE(dcerpcd) << "the listing should have started samba-dcerpcd";
      auto stopBegin = std::chrono::steady_clock::now();
      EXPECT_TRUE(smbd.stop());
      stopMs.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopBegin).count());
      EXPECT_FALSE(smbd.running());
      EXPECT_EQ(leftovers(config), std::vector<pid_t>{}) << "round " << i;
    }
    EXPECT_FALSE(boost::filesystem::exists(root)) << root;
  }
  for (auto* times : {&startMs, &stopMs}) {
    std::sort(times->begin(), times->end());
    std::cout << (times == &startMs ? "smbd start" : "smbd stop") << " (ms): min " << times->front() << ", median "
              << (*times)[5] << ", max " << times->back() << "\n";
  }
}

// An open SMB connection to `smbd`: one NEGOTIATE (NT LM 0.12) has been
// answered, so a child smbd serves it.
struct OpenConnection {
  explicit OpenConnection(const SmbdServer& smbd) {
    fd = connectTo(smbd.address(), smbd.port());
    if (fd < 0) return;
    static const unsigned char negotiate[] = {
        0x00, 0x00, 0x00, 0x2f,                                      // session message, 47 bytes
        0xff, 'S',  'M',  'B',  0x72, 0, 0, 0, 0, 0x18, 0x01, 0xc0,  // NEGOTIATE, flags, flags2
        0,    0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,     // pid high, signature, reserved
        0xff, 0xff, 0xfe, 0xff, 0,    0, 0, 0,                       // tid, pid, uid, mid
        0,    0x0c, 0,    0x02, 'N',  'T', ' ', 'L', 'M', ' ', '0', '.', '1', '2', 0};
    served = ::send(fd, negotiate, sizeof negotiate, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof negotiate);
    pollfd p{fd, POLLIN, 0};
    char reply[4];
    served = served && ::poll(&p, 1, 10000) == 1 && ::recv(fd, reply, sizeof reply, 0) > 0;
  }
  ~OpenConnection() {
    if (fd >= 0) ::close(fd);
  }
  // True when the server side closed or reset it within a few seconds (the
  // rest of the reply may still be read first).
  bool dropped() const {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  int fd = -1;
  bool served = false;
};

// smbd signals its whole process group when it exits; it must be a group (and
// session) of its own so that this never reaches the test process, whether it
// is stopped, killed or restarted. Connections it serves end with it.
TEST(SmbdServer, OwnProcessGroupAndConnectionsEndWithIt) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer smbd;
  writeFile(smbd.sharePath() + "/a.txt", "a");
  smbd.start();
  EXPECT_EQ(::getpgid(smbd.pid()), smbd.pid());
  EXPECT_NE(::getpgid(smbd.pid()), ::getpgrp());
  EXPECT_NE(::getsid(smbd.pid()), ::getsid(0));

  {
    OpenConnection conn(smbd);
    ASSERT_TRUE(conn.served) << "no answer to NEGOTIATE";
    EXPECT_TRUE(smbd.kill());
    EXPECT_FALSE(smbd.running());
    EXPECT_TRUE(leftovers(smbd.configPath()).empty());
    EXPECT_TRUE(conn.dropped()) << "the connection survived the kill";
  }
  EXPECT_NE(smbclient(smbd, smbd.shareName(), "ls").exitCode, 0);

  smbd.start();  // comes back with the same shares
  CommandResult ls = smbclient(smbd, smbd.shareName(), "ls");
  EXPECT_EQ(ls.exitCode, 0) << ls.output;
  EXPECT_TRUE(contains(ls.output, "a.txt"));
  {
    OpenConnection conn(smbd);
    ASSERT_TRUE(conn.served) << "no answer to NEGOTIATE";
    EXPECT_TRUE(smbd.stop());
    EXPECT_TRUE(leftovers(smbd.configPath()).empty());
    EXPECT_TRUE(conn.dropped()) << "the connection survived the stop";
  }
}

struct VariantCase {
  const char* name;
  void (*configure)(SmbdOptions&);
  void (*check)(SmbdServer&);
};

const VariantCase kVariants[] = {
    {"refuses NT1",
     [](SmbdOptions& o) { o.offerNT1 = false; },
     [](SmbdServer& s) {
       CommandResult r = smbclient(s, s.shareName(), "ls");
       EXPECT_NE(r.exitCode, 0) << r.output;
       EXPECT_TRUE(contains(r.output, "NT_STATUS")) << r.output;
     }},
    {"read only",
     [](SmbdOptions& o) { o.share.readOnly = true; },
     [](SmbdServer& s) {
       TempDir local("halvio-client");
       writeFile(local.path() + "/x", "x");
       CommandResult r = smbclient(s, s.shareName(), "put " + local.path() + "/x x");
       EXPECT_TRUE(contains(r.output, "NT_STATUS_ACCESS_DENIED") || contains(r.output, "WRITE_PROTECTED")) << r.output;
       EXPECT_FALSE(boost::filesystem::exists(s.sharePath() + "/x"));
     }},
    {"dfree command",
     [](SmbdOptions& o) { o.diskFree = SmbdDiskFree{4000, 1500, 1024}; },
     [](SmbdServer& s) {
       CommandResult r = smbclient(s, s.shareName(), "ls");
       EXPECT_TRUE(contains(r.output, "4000 blocks of size 1024. 1500 blocks available")) << r.output;
     }},
    {"another address and port",
     [](SmbdOptions& o) {
       o.address = "127.0.0.2";
       o.port = 4450;
     },
     [](SmbdServer& s) {
       CommandResult r = smbclient(s, s.shareName(), "ls");
       EXPECT_EQ(r.exitCode, 0) << r.output;
       auto other = smbclientCommand(s, s.shareName());
       other[1] = "//127.0.0.1/" + s.shareName();
       other.insert(other.end(), {"-c", "ls"});
       EXPECT_NE(runCommand(other).exitCode, 0) << "must listen on 127.0.0.2 only";
     }},
    {"extra share and global lines",
     [](SmbdOptions& o) {
       o.extraShares.push_back({"second", {}, true, {"comment = the second one"}});
       o.globalLines.push_back("server string = Test Device");
     },
     [](SmbdServer& s) {
       writeFile(s.sharePath("second") + "/only-here.txt", "2");
       CommandResult list = smbclient(s, "", "");
       EXPECT_TRUE(contains(list.output, "the second one")) << list.output;
       EXPECT_TRUE(contains(list.output, "Test Device")) << list.output;
       CommandResult ls = smbclient(s, "second", "ls");
       EXPECT_TRUE(contains(ls.output, "only-here.txt")) << ls.output;
     }},
    {"no rpc helpers on demand",
     [](SmbdOptions& o) { o.rpcHelpersOnDemand = false; },
     [](SmbdServer& s) {
       smbclient(s, "", "");  // would start samba-dcerpcd for srvsvc otherwise
       for (pid_t pid : processesWithArgument(s.configPath())) {
         std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
         EXPECT_FALSE(contains(cmd, "dcerpcd")) << cmd;
       }
     }},
    {"unicode off and keepalive",
     [](SmbdOptions& o) {
       o.unicode = false;
       o.keepaliveSeconds = 2;
     },
     [](SmbdServer& s) {
       for (auto [param, value] : {std::pair{"unicode", "No"}, std::pair{"keepalive", "2"}}) {
         CommandResult r = runCommand({"sh", "-c", "testparm -s --parameter-name \"$1\" \"$2\" 2>/dev/null", "sh",
                                       param, s.configPath()});
         std::string shown = r.output.substr(0, r.output.find_last_not_of("\n") + 1);
         EXPECT_EQ(shown, value) << param;
       }
       EXPECT_EQ(smbclient(s, s.shareName(), "ls").exitCode, 0);
     }},
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class SmbdVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SmbdVariant, BehavesAsConfigured) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdOptions options;
  GetParam().configure(options);
  SmbdServer smbd(options);
  smbd.start();
  GetParam().check(smbd);
  EXPECT_TRUE(smbd.stop());
}

INSTANTIATE_TEST_SUITE_P(Variants, SmbdVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<VariantCase>& param) {
                           std::string n = param.param.name;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Run only as a child of ConcurrentTestProcessesDoNotCollide: owns
// 127.0.0.1:445 of its own namespace, announces it, and serves until the other
// child has done the same, so both hold the port at the same time.
TEST(SmbdServerChild, DISABLED_HoldsPort445UntilTheOtherDoes) {
  const char* rendezvous = std::getenv("HALVIO_SMBD_RENDEZVOUS");
  const char* me = std::getenv("HALVIO_SMBD_CHILD");
  ASSERT_TRUE(rendezvous && me);
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SmbdServer smbd;
  writeFile(smbd.sharePath() + "/who.txt", me);
  smbd.start();
  writeFile(std::string(rendezvous) + "/" + me, "up");
  const std::string other = std::string(rendezvous) + "/" + (std::string(me) == "a" ? "b" : "a");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!boost::filesystem::exists(other) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(boost::filesystem::exists(other)) << "the other process never came up";
  TempDir local("halvio-client");
  CommandResult get = smbclient(smbd, smbd.shareName(), "get who.txt " + local.path() + "/who.txt");
  ASSERT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(readFile(local.path() + "/who.txt"), me) << "reached another process's smbd";
}

// Each test process has its own network namespace, so two of them can own
// 127.0.0.1:445 at the same time. Two children of this test program prove it
// regardless of how CTest schedules the cases.
TEST(SmbdServer, ConcurrentTestProcessesDoNotCollide) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  TempDir rendezvous("halvio-rdv");
  const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
  auto child = [&](const std::string& name) {
    return runCommandWithEnv({self, "--gtest_also_run_disabled_tests",
                              "--gtest_filter=SmbdServerChild.DISABLED_HoldsPort445UntilTheOtherDoes"},
                             {"HALVIO_SMBD_RENDEZVOUS=" + rendezvous.path(), "HALVIO_SMBD_CHILD=" + name}, "",
                             std::chrono::seconds(120));
  };
  CommandResult a, b;
  std::thread ta([&] { a = child("a"); });
  b = child("b");
  ta.join();
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->exitCode, 0) << r->output;
    EXPECT_TRUE(contains(r->output, "[  PASSED  ] 1 test")) << r->output;
  }
}

}  // namespace
}  // namespace halvio::test
