// The file cache's index ".meta.cache" as the cache reads it at start, in a
// cache folder holding two cached files, with a file beside the folder that
// nothing may touch. The index the cache then saves must load again to the
// same total. The index names its files by absolute path, so the folder has a
// fixed one: kRoot, on a file system of this process's own (a private mount
// namespace with a tmpfs there), which no other process sees or shares.
// Whatever the index announces, reading it may cost no more than a few
// megabytes of memory (the replay program has no allocation limit of its
// own, so the harness checks the peak).
// Input: the index file.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <boost/filesystem.hpp>

#include "model/file_cache.h"
#include "fuzz/support/fuzz_target.h"

namespace fs = boost::filesystem;

namespace {

void writeFile(const fs::path& path, const char* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  HALVIO_FUZZ_CHECK(out.good());
}

const char kRoot[] = "/tmp/halvio-fuzz-cache";

// The highest resident size of the process so far, in kilobytes.
long peakResidentKb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::mkdir(kRoot, 0700);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", kRoot, "tmpfs", 0, "size=64m,mode=0700") != 0) {
    std::fprintf(stderr, "file_cache_index: needs a private mount namespace (root): %s; skipped\n",
                 std::strerror(errno));
    std::exit(77);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fs::path root = kRoot;
  const fs::path folder = root / "cache";
  const fs::path outside = root / "outside.txt";
  fs::remove_all(folder);
  writeFile(outside, "keep", 4);
  writeFile(folder / "smb" / "user1@dev1" / "Docs" / "a.txt", "hello", 5);
  writeFile(folder / "smb" / "user1@dev1" / "b.bin", "abc", 3);
  writeFile(folder / ".meta.cache", reinterpret_cast<const char*>(data), size);

  std::uint64_t total = 0;
  const long before = peakResidentKb();
  try {
    FileCache cache(folder.string(), 1);
    total = cache.total();
  } catch (const fs::filesystem_error&) {
    return 0;
  }
  HALVIO_FUZZ_CHECK(peakResidentKb() - before < 64 * 1024);
  // Only the files that are there can count, and nothing outside the folder goes.
  HALVIO_FUZZ_CHECK(total <= 8);
  HALVIO_FUZZ_CHECK(fs::exists(outside));
  // What the cache saved reads back the same.
  FileCache again(folder.string(), 1);
  HALVIO_FUZZ_CHECK(again.total() == total);
  return 0;
}
