// The file cache's index ".meta.cache" as the cache reads it at start, in a
// cache folder holding two cached files, with files beside the folder that
// nothing may touch (one of them at the place of a cached file below another
// folder, where an index of the earlier form, which named its files by
// absolute path, can point). The index the cache then saves names its files
// relative to the folder, each at its place there, and must load again to
// the same total, also once the folder has moved. The earlier form names the
// folder, so it has a fixed one: kRoot, on a file system of this process's
// own (a private mount namespace with a tmpfs there), which no other process
// sees or shares.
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

#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/list.hpp>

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

// Every entry of the index the cache saved names its file relative to the
// folder, where a regular file is.
void checkSavedIndex(const fs::path& folder) {
  std::ifstream in((folder / ".meta.cache").string(), std::ios::binary);
  boost::archive::text_iarchive archive(in);
  FileCache::Entries entries;
  archive >> entries;
  for (const FileCache::CachedData& entry : entries) {
    HALVIO_FUZZ_CHECK(entry.path.is_relative());
    HALVIO_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(folder / entry.path)));
  }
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
  const fs::path moved = root / "moved";
  const fs::path outside = root / "outside.txt";
  const fs::path elsewhere = root / "elsewhere" / "smb" / "user1@dev1" / "b.bin";
  fs::remove_all(folder);
  fs::remove_all(moved);
  writeFile(outside, "keep", 4);
  writeFile(elsewhere, "xyz", 3);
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
  // What the cache saved reads back the same, wherever the folder is.
  checkSavedIndex(folder);
  {
    FileCache again(folder.string(), 1);
    HALVIO_FUZZ_CHECK(again.total() == total);
  }
  fs::rename(folder, moved);
  {
    FileCache there(moved.string(), 1);
    HALVIO_FUZZ_CHECK(there.total() == total);
    there.limit = 0;
    there.trim();
  }
  HALVIO_FUZZ_CHECK(fs::exists(outside));
  HALVIO_FUZZ_CHECK(fs::file_size(elsewhere) == 3);
  return 0;
}
