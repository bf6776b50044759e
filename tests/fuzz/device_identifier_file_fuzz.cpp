// Fuzz target: the file that keeps this node's identifier in the data folder,
// as the program finds it at start. Input: the file's bytes. What comes back
// is always an upper-case "8-4-4-4-12" identifier; a file that holds one keeps
// it (upper-cased), any other is replaced by a new one, and the file then
// holds what was returned, for this user only (0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/scratch_dir.h"
#include "p2p/util/device_identifier.h"

namespace {

bool upperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (dash ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string folder = halvio::fuzz::scratchDir() + "/identifier";
  ::mkdir(folder.c_str(), 0700);
  const std::string file = folder + "/device-identifier";
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << input;
    HALVIO_FUZZ_CHECK(out.good());
  }
  const std::string id = deviceIdentifierIn(folder);
  HALVIO_FUZZ_CHECK(upperUuid(id));
  std::string line = input;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  const bool held = line.size() == 36 && upperUuid(upper(line));
  if (held) HALVIO_FUZZ_CHECK(id == upper(line));
  const std::string kept = contents(file);
  HALVIO_FUZZ_CHECK(kept == id || kept == id + "\n" || (held && kept == input));
  struct stat st {};
  HALVIO_FUZZ_CHECK(::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
  ::unlink(file.c_str());
  return 0;
}
