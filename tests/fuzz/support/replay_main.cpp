// Main of the replay programs (the fuzz targets built without libFuzzer): runs
// every file of the given folders (or the given files) through the target once.
//
//   fuzz_NAME_replay CORPUS [MORE...]
//
// The first argument must name at least one input (the target's corpus), so a
// lost corpus fails the test instead of passing on nothing; later ones (past
// crash inputs) may be missing or empty. A fault aborts the program with the
// input's name on standard error. Exit 77 from the target's initialisation
// means it cannot run here (CTest counts it as skipped).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "fuzz/support/fuzz_target.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***);

// Under AddressSanitizer, an allocation beyond 256 MiB fails the replay as it
// fails a fuzzing run (-malloc_limit_mb=256): from inputs of at most 64 KiB it
// can only be a size taken on trust from the peer.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256:allocator_may_return_null=0"; }

namespace {

std::vector<std::string> inputsBelow(const std::string& root) {
  std::vector<std::string> files;
  boost::system::error_code ec;
  if (boost::filesystem::is_regular_file(root, ec)) return {root};
  if (!boost::filesystem::is_directory(root, ec)) return files;
  for (boost::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!boost::filesystem::is_regular_file(it->path(), ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') continue;  // .gitkeep and the like
    files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS [MORE_INPUTS...]\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string> files = inputsBelow(argv[i]);
    if (i == 1 && files.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const std::string& file : files) {
      const std::vector<uint8_t> bytes = readFile(file);
      std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++total;
    }
  }
  std::printf("replayed %zu inputs\n", total);
  return 0;
}
