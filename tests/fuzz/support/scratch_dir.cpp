#include "fuzz/support/scratch_dir.h"

#include <stdlib.h>

#include <boost/filesystem.hpp>

#include "fuzz/support/fuzz_target.h"

namespace halvio::fuzz {
namespace {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string pattern = (boost::filesystem::temp_directory_path() / "halvio-fuzz-XXXXXX").string();
    HALVIO_FUZZ_CHECK(::mkdtemp(&pattern[0]) != nullptr);
    path = pattern;
  }
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace halvio::fuzz
