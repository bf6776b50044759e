#include "peers/temp_dir.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace halvio::test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot make a folder like " + pattern);
  path_ = buf.data();
  // Peers that drop to another user (smbd's guest) must be able to walk into it.
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

std::string folderBehindLink(const std::string& dir) {
  const std::string link = dir + "/home";
  const std::string target = dir + "/home-target";
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + target);
  if (::symlink("home-target", link.c_str()) != 0 && errno != EEXIST) throw std::runtime_error("cannot link " + link);
  return link;
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
  // smbd (4.17) gives a file it has stored no attributes of the earliest of
  // its access, change and modification times as its creation time. The
  // empty file's access time is older than the write's; a later read moves
  // it, and with it the creation time the device reports, when the write
  // crossed a clock tick. With access time = modification time, a read
  // (which only ever moves the access time later) leaves it as it is.
  struct stat written {};
  if (::stat(path.c_str(), &written) != 0) throw std::runtime_error("cannot stat " + path);
  const timespec times[2] = {written.st_mtim, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the times of " + path);
}

std::string readFile(const std::string& path) {
  // Plain read(2): files under /proc may vanish while being read (ESRCH),
  // which std::ifstream reports by throwing from deep inside its iterators.
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void writeRandomFile(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> piece((1 << 20) / 8);
  for (std::uint64_t done = 0; done < size; done += piece.size() * 8) {
    for (std::uint64_t& word : piece) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size() * 8, size - done)));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

}  // namespace halvio::test
