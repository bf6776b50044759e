#pragma once

#include <cstdint>
#include <string>

namespace halvio::test {

// A fresh folder under $TMPDIR (default /tmp), removed with everything in it
// when the object goes. The path is short on purpose: smbd puts Unix sockets
// below it, and a socket path is limited to 107 bytes.
class TempDir {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  explicit TempDir(const std::string& prefix = "halvio");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A folder below dir reached through a link of this user's own, as many
// users' homes and data folders are (a home on another disk): dir/home is a
// link to dir/home-target, which is made (0700) when missing. Returns
// dir/home; throws std::runtime_error when either cannot be made. The
// programs and the core follow such a link and check the real path.
std::string folderBehindLink(const std::string& dir);

// Writes `content` to `path` (replacing it) with the given mode; throws on
// failure. Its access time is its modification time, so that the creation
// time smbd gives it stays the same when it is read.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// Writes `size` pseudo-random bytes (xorshift64 from `seed`, a word at a time:
// incompressible and cheap under the sanitizers); throws on failure.
void writeRandomFile(const std::string& path, std::uint64_t size, std::uint64_t seed);

// Whether two files hold the same bytes (false when either cannot be read).
bool sameFiles(const std::string& a, const std::string& b);

// Whole content of a file, or an empty string when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace halvio::test
