// The streaming server's registry of handed-out addresses: bounded in count
// and in how long an unused address lives.
#include <gtest/gtest.h>

#include "media/streaming/stream_registry.h"

using http::server::stream_registry;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// A file object that only carries its smb URL.
class NamedFile : public http::server::stream_file {
 public:
  explicit NamedFile(std::string smbUrl) : url(std::move(smbUrl)) {}
  std::unique_ptr<http::server::stream_source> open() override { return nullptr; }
  const std::string url;
};

stream_registry makeRegistry(std::size_t capacity, stream_registry::clock::duration lifetime) {
  return stream_registry(capacity, lifetime,
                         [](const std::string& url) { return std::make_shared<NamedFile>(url); });
}

std::string urlOf(const http::server::stream_file_ptr& file) {
  return file ? static_cast<const NamedFile&>(*file).url : std::string("<none>");
}

const stream_registry::clock::time_point t0{};

}  // namespace

TEST(StreamingRegistry, PathsAreUniqueAndStable) {
  stream_registry registry = makeRegistry(10, hours(1));
  const std::string a = registry.add("smb://h/s/one/movie.mp4", "movie.mp4", t0);
  const std::string b = registry.add("smb://h/s/two/movie.mp4", "movie.mp4", t0);
  EXPECT_EQ(a, "1/movie.mp4");
  EXPECT_EQ(b, "2/movie.mp4");
  EXPECT_EQ(registry.add("smb://h/s/one/movie.mp4", "movie.mp4", t0), a);
  EXPECT_EQ(urlOf(registry.find(a, t0)), "smb://h/s/one/movie.mp4");
  EXPECT_EQ(urlOf(registry.find(b, t0)), "smb://h/s/two/movie.mp4");
  EXPECT_EQ(registry.smbUrlOf(b), "smb://h/s/two/movie.mp4");
  EXPECT_EQ(registry.find("3/movie.mp4", t0), nullptr);
  EXPECT_EQ(registry.smbUrlOf("3/movie.mp4"), "");
  EXPECT_EQ(registry.size(), 2u);
  // The same object for every request of a path: its requests share it.
  EXPECT_EQ(registry.find(a, t0), registry.find(a, t0));
}

TEST(StreamingRegistry, UnusedEntriesAreDroppedAfterTheirLifetime) {
  stream_registry registry = makeRegistry(10, hours(1));
  const std::string used = registry.add("smb://h/s/used.mp4", "used.mp4", t0);
  const std::string again = registry.add("smb://h/s/again.mp4", "again.mp4", t0);
  const std::string idle = registry.add("smb://h/s/idle.mp4", "idle.mp4", t0);
  // A request and a new registration each count as a use.
  EXPECT_NE(registry.find(used, t0 + minutes(50)), nullptr);
  EXPECT_EQ(registry.add("smb://h/s/again.mp4", "again.mp4", t0 + minutes(50)), again);
  EXPECT_EQ(registry.find(idle, t0 + minutes(60)), nullptr);
  EXPECT_NE(registry.find(used, t0 + minutes(100)), nullptr);
  EXPECT_NE(registry.find(again, t0 + minutes(100)), nullptr);
  EXPECT_EQ(registry.size(), 2u);
  // Registered again, the dropped file gets a new path; the old one stays
  // unknown.
  const std::string back = registry.add("smb://h/s/idle.mp4", "idle.mp4", t0 + minutes(101));
  EXPECT_NE(back, idle);
  EXPECT_EQ(registry.find(idle, t0 + minutes(101)), nullptr);
  EXPECT_NE(registry.find(back, t0 + minutes(101)), nullptr);
  // Everything unused for the lifetime goes at the next registration.
  registry.add("smb://h/s/new.mp4", "new.mp4", t0 + hours(10));
  EXPECT_EQ(registry.size(), 1u);
}

TEST(StreamingRegistry, BeyondItsCapacityTheLeastRecentlyUsedGoes) {
  stream_registry registry = makeRegistry(3, hours(24));
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(registry.add("smb://h/s/" + std::to_string(i), std::to_string(i), t0 + minutes(i)));
  }
  EXPECT_NE(registry.find(paths[0], t0 + minutes(5)), nullptr);  // 1 is now the least recently used
  const std::string fourth = registry.add("smb://h/s/3", "3", t0 + minutes(6));
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.find(paths[1], t0 + minutes(7)), nullptr);
  EXPECT_NE(registry.find(paths[0], t0 + minutes(7)), nullptr);
  EXPECT_NE(registry.find(paths[2], t0 + minutes(7)), nullptr);
  EXPECT_NE(registry.find(fourth, t0 + minutes(7)), nullptr);
  for (int i = 10; i < 1000; ++i) registry.add("smb://h/s/" + std::to_string(i), "n", t0 + minutes(8));
  EXPECT_EQ(registry.size(), 3u);
}
