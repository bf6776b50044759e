#include "p2p/util/device_identifier.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/descriptor.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace {

constexpr std::size_t kUuidLength = 36;
// Anything longer than a UUID and its line end is not one; reading stops there.
constexpr std::size_t kReadLimit = 64;

std::string errorText(int error) { return std::strerror(error); }

// "8-4-4-4-12" hexadecimal digits of either case, upper-cased; nothing when
// the text is not that (one line end after it is allowed).
std::optional<std::string> parseUuid(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != kUuidLength) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    text[i] = static_cast<char>(std::toupper(c));
  }
  return text;
}

// A version-4 UUID from the cryptographic generator; empty when it fails.
std::string randomUuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// What reading the kept file found.
struct Kept {
  std::optional<std::string> id;  // the identifier, when the file holds one
  std::string problem;            // why the file cannot be used (empty: there is none)
};

Kept readKept(int dir) {
  // Not followed when it is a link; a pipe in its place does not block the open.
  halvio::Descriptor fd(::openat(dir, kDeviceIdentifierFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return {std::nullopt, "it cannot be opened: " + errorText(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {std::nullopt, "it cannot be examined: " + errorText(errno)};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "it is not a regular file"};
  std::string text;
  char buffer[kReadLimit + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, "it cannot be read: " + errorText(errno)};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kReadLimit) break;
  }
  std::optional<std::string> id = parseUuid(text);
  if (!id) return {std::nullopt, text.empty() ? "it is empty" : "it holds no identifier"};
  // Kept for this user only, also when an older copy was made with a wider mode.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    HALVIO_LOG("Device identifier: cannot make " << kDeviceIdentifierFile << " 0600: " << errorText(errno));
  return {id, {}};
}

// Writes id as the kept file: a temporary file, synced, renamed over the
// name, then the folder synced. The caller holds the folder's lock. Returns
// the failure's text, empty on success.
std::string storeKept(int dir, const std::string& id) {
  const std::string temporary = std::string(kDeviceIdentifierFile) + ".new";
  ::unlinkat(dir, temporary.c_str(), 0);  // left by a run that ended half way
  halvio::Descriptor fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return "cannot create " + temporary + ": " + errorText(errno);
  std::string failure;
  // The mode given to open was narrowed by the umask only; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0)
    failure = "cannot set its mode: " + errorText(errno);
  else if (!halvio::writeAll(fd.get(), id + "\n"))
    failure = "cannot write it: " + errorText(errno);
  else if (::fsync(fd.get()) != 0)
    failure = "cannot sync it: " + errorText(errno);
  else if (::renameat(dir, temporary.c_str(), dir, kDeviceIdentifierFile) != 0)
    failure = "cannot rename it into place: " + errorText(errno);
  if (!failure.empty()) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return failure;
  }
  ::fsync(dir);
  return {};
}

}  // namespace

std::string deviceIdentifierIn(const std::string& folder) {
  halvio::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    HALVIO_LOG("Device identifier: the data folder " << halvio::quotedForLog(folder) << " cannot be opened ("
                                                     << errorText(errno)
                                                     << "); the node name is the user name alone");
    return {};
  }
  // One process at a time reads, checks and replaces the file.
  int locked;
  while ((locked = ::flock(dir.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0)
    HALVIO_LOG("Device identifier: the data folder " << halvio::quotedForLog(folder) << " cannot be locked ("
                                                     << errorText(errno) << "); going on without the lock");

  const Kept kept = readKept(dir.get());
  if (kept.id) return *kept.id;
  if (!kept.problem.empty())
    HALVIO_LOG("Device identifier: warning: " << halvio::quotedForLog(folder) << "/" << kDeviceIdentifierFile
                                              << " is replaced by a new "
                                              << "identifier: " << halvio::quotedForLog(kept.problem));
  const std::string id = randomUuid();
  if (id.empty()) {
    HALVIO_LOG("Device identifier: no random bytes for a new identifier; the node name is the user name alone");
    return {};
  }
  const std::string failure = storeKept(dir.get(), id);
  if (!failure.empty()) {
    HALVIO_LOG("Device identifier: the data folder "
               << halvio::quotedForLog(folder) << " cannot keep an identifier ("
               << halvio::quotedForLog(failure) << "); the node name is the user name alone");
    return {};
  }
  return id;
}

std::string deviceIdentifier() { return deviceIdentifierIn(halvio::documentsDirectory()); }
