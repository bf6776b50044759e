// smbbench: drives the SMB client from a shell, one operation per run.
//
//   smbbench shares smb://USER:PASS@HOST[:PORT]/               one share name per line
//   smbbench ls     smb://USER:PASS@HOST[:PORT]/SHARE/FOLDER/  name TAB size TAB attributes (hex)
//   smbbench get    smb://USER:PASS@HOST[:PORT]/SHARE/FILE LOCALFILE
//   smbbench put    LOCALFILE smb://USER:PASS@HOST[:PORT]/SHARE/FILE
//
// Each prints "bytes=N seconds=S" on standard error when it succeeds (N: the
// file's size for get and put, the bytes printed for shares and ls; S: the
// whole operation, connect included). A failure prints the error and exits
// with 1; a bad command line exits with 2. Passwords are never printed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench_options.h"
#include "platform/log.h"
#include "platform/process_init.h"
#include "platform/url.h"
#include "smb/lanman.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/srvsvc.h"

namespace {

using Clock = std::chrono::steady_clock;

// The parts of an smb URL that the share enumeration needs.
struct ServerAddress {
  std::string host;  // "HOST" or "HOST:PORT"
  std::string user;
  std::string password;
};

ServerAddress serverAddressOf(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  if (scheme != "smb" || host.empty()) throw std::runtime_error("not an smb URL: " + halvio::redact(url));
  ServerAddress address;
  address.host = port.empty() ? host : host + ":" + port;
  address.user = user;  // parse decodes user and password
  address.password = password;
  return address;
}

// Output of the listing commands, counted for the closing figures.
class Output {
 public:
  void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    bytes_ += text.size() + 1;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// The device code's order: DCE/RPC (srvsvc) first, RAP when that fails.
uint64_t listShares(const std::string& url) {
  const ServerAddress address = serverAddressOf(url);
  std::vector<com_tobrant::SMBShare> shares;
  try {
    com_tobrant::SrvSvc(address.host, address.user.c_str(), address.password.c_str()).enumerateShares(shares);
  } catch (const std::exception&) {
    shares.clear();
    com_tobrant::Lanman(address.host, address.user.c_str(), address.password.c_str()).enumerateShares(shares);
  }
  Output out;
  for (const auto& share : shares) out.line(share.name());
  return out.bytes();
}

uint64_t listFolder(const std::string& url) {
  com_tobrant::SMBFile folder(url.c_str(), true);
  std::vector<std::shared_ptr<com_tobrant::SMBFile>> entries;
  folder.listFiles(entries, "*");
  Output out;
  char numbers[64];
  for (const auto& entry : entries) {
    std::snprintf(numbers, sizeof numbers, "\t%llu\t%x", static_cast<unsigned long long>(entry->size()),
                  static_cast<unsigned>(entry->attributes()));
    out.line(com_tobrant::fileNameFromPath(entry->path()) + numbers);
  }
  return out.bytes();
}

uint64_t getFile(const std::string& url, const std::string& localPath) {
  com_tobrant::SMBFile file(url.c_str(), false);
  file.download(localPath, {});
  return file.size();
}

uint64_t putFile(const std::string& localPath, const std::string& url) {
  com_tobrant::SMBFile file(url.c_str(), false);
  uint64_t total = 0;
  file.upload(localPath, false, [&total](uint64_t, uint64_t size) {
    total = size;
    return true;
  });
  return total;
}

constexpr const char* kUsage =
    "usage: smbbench shares smb://USER:PASS@HOST[:PORT]/\n"
    "       smbbench ls smb://USER:PASS@HOST[:PORT]/SHARE/FOLDER/\n"
    "       smbbench get smb://USER:PASS@HOST[:PORT]/SHARE/FILE LOCALFILE\n"
    "       smbbench put LOCALFILE smb://USER:PASS@HOST[:PORT]/SHARE/FILE\n";

// An error text without the password: URLs redacted, and the password itself
// blanked wherever it appears as it stands.
std::string withoutSecrets(std::string text, const std::vector<std::string>& args) {
  text = halvio::redact(text);
  for (const auto& arg : args) {
    std::string scheme, user, password, host, port, path;
    Url::parse(arg, scheme, user, password, host, port, path);
    if (scheme.empty()) continue;
    if (password.size() < 3) continue;  // too short to tell from ordinary text
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
      text.replace(at, password.size(), "***");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  const auto read = [&] {
    if (args.empty()) throw halvio::bench::UsageError("a command is needed");
    const std::size_t wanted = args[0] == "shares" || args[0] == "ls" ? 2
                               : args[0] == "get" || args[0] == "put" ? 3
                                                                      : 0;
    if (wanted == 0) throw halvio::bench::UsageError("unknown command \"" + args[0] + "\"");
    if (args.size() != wanted)
      throw halvio::bench::UsageError(args[0] + " takes " + std::to_string(wanted - 1) + " argument" +
                                      (wanted == 2 ? "" : "s"));
  };
  if (!halvio::bench::readBenchArgs("smbbench", kUsage, argc, argv, read, status)) return status;
  const std::string& command = args[0];
  const auto begin = Clock::now();
  uint64_t bytes = 0;
  try {
    if (command == "shares") {
      bytes = listShares(args[1]);
    } else if (command == "ls") {
      bytes = listFolder(args[1]);
    } else if (command == "get") {
      bytes = getFile(args[1], args[2]);
    } else {
      bytes = putFile(args[1], args[2]);
    }
    if (std::fflush(stdout) != 0) throw std::runtime_error(std::string("standard output: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "smbbench %s failed: %s\n", command.c_str(), withoutSecrets(e.what(), args).c_str());
    return 1;
  }
  const std::chrono::duration<double> seconds = Clock::now() - begin;
  std::fprintf(stderr, "bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bytes), seconds.count());
  return 0;
}
