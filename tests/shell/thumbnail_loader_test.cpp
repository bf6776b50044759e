// The folder screen's thumbnail loader against a media server that names
// another device's files as its thumbnails, serves bodies of tens of MiB as
// thumbnails, more of them than their room holds, or addresses longer than a
// file name may be: what the device serves stays among its own thumbnails,
// within their cap and room, and never costs a download.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include <boost/make_shared.hpp>

#include "app/kit/background_pool.h"
#include "app/screens/thumbnail_loader.h"
#include "doubles/media/media_server_double.h"
#include "doubles/support/loopback_server.h"
#include "model/device.h"
#include "model/file_cache.h"
#include "shell/shell_fixture.h"

namespace thumbnail_loader_test {

using halvio::app::ThumbnailLoader;
using halvio::test::processFileCache;
using halvio::test::MediaRequest;
using halvio::test::MediaServerDouble;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each report of the loader, recorded on the thumbnail thread as it comes.
struct Loads {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> reports;  // url, path

  void add(const std::string& url, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.emplace_back(url, path);
    changed.notify_all();
  }
  // The first count reports, once there are as many.
  std::vector<std::pair<std::string, std::string>> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() >= count; });
    return reports;
  }
};

// A hostile device's media server: a GET of "/big..." is answered with a
// Content-Length of 63 MiB, "/stream..." with 63 MiB delimited by the close,
// "/chunked..." with 63 MiB in chunks, each streamed until the client goes;
// "/small..." with 240 KiB, anything else with 1 KiB. It records how many
// body bytes each request got onto the wire.
class HostileMediaServer {
 public:
  static constexpr std::uint64_t kHugeBody = std::uint64_t(63) << 20;
  static constexpr std::uint64_t kSmallBody = std::uint64_t(240) << 10;

  struct Served {
    std::string target;
    std::uint64_t bodySent = 0;
  };

  HostileMediaServer() : m_server("hostile media server", [this](int fd) { serve(fd); }) {}

  std::uint16_t port() const { return m_server.port(); }
  // Every request whose answer has ended, once there are count of them.
  std::vector<Served> waitServed(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_served.size() >= count; });
    return m_served;
  }
  std::map<std::string, int> requestsByTarget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, int> counts;
    for (const Served& served : m_served) ++counts[served.target];
    return counts;
  }

 private:
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!m_server.waitReadable(fd)) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t begin = head.find(' ') + 1;
    Served served;
    served.target = head.substr(begin, head.find(' ', begin) - begin);
    const auto startsWith = [&](const char* prefix) { return served.target.rfind(prefix, 0) == 0; };
    const std::string huge = std::to_string(kHugeBody);
    const std::string chunk(64 * 1024, 'j');
    std::uint64_t body = 1024;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n";
    if (startsWith("/big")) {
      body = kHugeBody;
      reply += "Content-Length: " + huge + "\r\n\r\n";
    } else if (startsWith("/stream")) {
      body = kHugeBody;
      reply += "\r\n";
    } else if (startsWith("/chunked")) {
      body = kHugeBody;
      reply += "Transfer-Encoding: chunked\r\n\r\n";
    } else {
      if (startsWith("/small")) body = kSmallBody;
      reply += "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    }
    const bool chunked = startsWith("/chunked");
    bool going = halvio::test::sendAll(fd, reply);
    while (going && served.bodySent < body) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), body - served.bodySent));
      if (chunked) {
        std::ostringstream size;
        size << std::hex << piece << "\r\n";
        going = halvio::test::sendAll(fd, size.str());
      }
      going = going && halvio::test::sendAll(fd, chunk.data(), piece) &&
              (!chunked || halvio::test::sendAll(fd, "\r\n"));
      if (going) served.bodySent += piece;
    }
    if (going && chunked) halvio::test::sendAll(fd, "0\r\n\r\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_served.push_back(served);
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Served> m_served;
  halvio::test::LoopbackServer m_server;  // last: ends before what serve() uses
};

class ThumbnailLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_limit = processFileCache().limit.load(); }
  void TearDown() override {
    halvio::kit::finishBackgroundWork(std::chrono::seconds(30));
    processFileCache().clear();
    processFileCache().limit = m_limit;
  }

  static boost::shared_ptr<Device> device(const std::string& id, const std::string& name) {
    // The media server double listens on this address, whatever host the
    // resource URLs name.
    return boost::make_shared<Device>(id, name, "127.0.0.1", boost::posix_time::second_clock::universal_time());
  }

  // A loader for the hostile device's thumbnails that records each one kept
  // (the loader holds its device weakly: the case keeps it).
  std::shared_ptr<ThumbnailLoader> hostileLoader(const std::shared_ptr<Loads>& loads) {
    return std::make_shared<ThumbnailLoader>(
        m_hostile, [loads](const std::string& url, const std::string& path, const QImage&) { loads->add(url, path); });
  }

  std::uint64_t m_limit = 0;
  const boost::shared_ptr<Device> m_hostile = device("hostile", "Hostile NAS");
};

TEST_F(ThumbnailLoaderTest, WhatADeviceServesStaysAmongItsOwnThumbnails) {
  FileCache& cache = processFileCache();
  const std::string poison = "POISONED BY ANOTHER DEVICE'S MEDIA SERVER";
  MediaServerDouble server([&](const MediaRequest&) { return halvio::test::mediaReply(200, "OK", poison, "image/jpeg"); });
  // Away NAS's readme, downloaded before.
  const std::string readme = "smb://halvio-away/Public/Documents/readme.txt";
  const std::string own = "Away NAS's own readme";
  const std::string readmePath = cache.store(readme.c_str(), own.data(), own.data() + own.size());

  const boost::shared_ptr<Device> home = device("halvio-home", "Home NAS");
  auto loads = std::make_shared<Loads>();
  auto loader = std::make_shared<ThumbnailLoader>(
      home, [loads](const std::string& url, const std::string& path, const QImage&) { loads->add(url, path); });
  // Home NAS's server writes Away NAS's file and its share's folder as the
  // thumbnails of two pictures.
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> urls = {"http://halvio-away:" + port + "/Public/Documents/readme.txt",
                                         "http://halvio-away:" + port + "/Public"};
  for (const std::string& url : urls) EXPECT_EQ(loader->thumbnailFile(url), "");
  const auto fetched = loads->waitFor(urls.size());
  ASSERT_EQ(fetched.size(), urls.size());
  const std::vector<MediaRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/Public/Documents/readme.txt");
  EXPECT_EQ(requests[1].target, "/Public");

  const std::string homeThumbnails = cache.directory() + "/thumbnail/halvio-home/";
  for (const auto& report : fetched) {
    SCOPED_TRACE(report.first);
    EXPECT_EQ(report.second.rfind(homeThumbnails, 0), 0u) << report.second;
    EXPECT_EQ(readFile(report.second), poison);
    // Answered from the cache from now on.
    EXPECT_EQ(loader->thumbnailFile(report.first), report.second);
  }
  EXPECT_EQ(loader->fetched(), 2);
  // Away NAS's copy, its downloaded mark and its folders are as they were.
  EXPECT_EQ(cache.lookup(readme.c_str(), false), readmePath);
  EXPECT_EQ(readFile(readmePath), own);
  EXPECT_FALSE(cache.contains("smb://halvio-away/Public/Documents/notes.txt"));
  const std::string song = "a download";
  EXPECT_NO_THROW(cache.store("smb://halvio-away/Public/Music/song.txt", song.data(), song.data() + song.size()));

  // The same URL is another thumbnail for another device: fetched from it
  // and kept among its own.
  const boost::shared_ptr<Device> away = device("halvio-away", "Away NAS");
  loader->setDevice(away);
  EXPECT_EQ(loader->thumbnailFile(urls[0]), "");
  const auto again = loads->waitFor(urls.size() + 1);
  ASSERT_EQ(again.size(), urls.size() + 1);
  EXPECT_EQ(again.back().second,
            cache.directory() + "/thumbnail/halvio-away/%3A" + port + "%2FPublic%2FDocuments%2Freadme.txt");
  EXPECT_EQ(readFile(readmePath), own);
}

// A resource URL the media client would not fetch is neither looked up nor
// queued.
TEST_F(ThumbnailLoaderTest, UrlTheClientWouldNotFetchIsNotQueued) {
  processFileCache();
  auto loader = std::make_shared<ThumbnailLoader>(device("halvio-home", "Home NAS"), nullptr);
  for (const char* url : {"smb://halvio-away/Public/x.jpg", "http://user@halvio-away/x.jpg", "ftp://h/x.jpg"}) {
    EXPECT_EQ(loader->thumbnailFile(url), "") << url;
  }
  EXPECT_EQ(loader->queued(), 0u);
  EXPECT_FALSE(loader->running());
}

// A stored listing's key is looked up only as the loader's device's own
// thumbnail, and never fetched: another device's thumbnail, a download and
// a key the cache lacks give nothing.
TEST_F(ThumbnailLoaderTest, AStoredKeyShowsOnlyThisDevicesThumbnailTheCacheHolds) {
  FileCache& cache = processFileCache();
  const std::string picture = "a picture";
  const auto store = [&](const std::string& key) {
    return cache.store(key.c_str(), picture.data(), picture.data() + picture.size());
  };
  const std::string own = FileCache::thumbnailUrl("halvio-home", "http://h:8200/Thumbnails/1.jpg");
  const std::string path = store(own);
  const std::string other = FileCache::thumbnailUrl("halvio-away", "http://h:8200/Thumbnails/1.jpg");
  const std::string download = "smb://halvio-home/Public/beach.jpg";
  store(other);
  store(download);
  const boost::shared_ptr<Device> home = device("halvio-home", "Home NAS");
  auto loader = std::make_shared<ThumbnailLoader>(home, nullptr);
  EXPECT_EQ(loader->storedThumbnailFile(own), path);
  const std::string notCached = FileCache::thumbnailUrl("halvio-home", "http://h:8200/Thumbnails/2.jpg");
  for (const std::string& key : {other, download, notCached, std::string()})
    EXPECT_EQ(loader->storedThumbnailFile(key), "") << key;
  EXPECT_EQ(loader->queued(), 0u);
  EXPECT_FALSE(loader->running());
}

// Files below folder.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> files;
  if (!boost::filesystem::exists(folder)) return files;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (boost::filesystem::is_regular_file(it->symlink_status())) files.push_back(it->path().string());
  }
  return files;
}

// Seventeen "thumbnails" of 63 MiB each, announced by their length, streamed
// until the close and in chunks, two builds of the rows: no byte of them is
// kept, their fetch stops within the cap (the client goes long before the
// body ends), each is asked for once, and another device's download stays.
TEST_F(ThumbnailLoaderTest, ThumbnailsOverTheirCapAreNotKeptNorFetchedAgain) {
  FileCache& cache = processFileCache();
  cache.limit = std::uint64_t(8) << 20;
  const std::string readme = "smb://halvio-away/Public/Documents/readme.txt";
  const std::string own = "Away NAS's own readme";
  const std::string readmePath = cache.store(readme.c_str(), own.data(), own.data() + own.size());
  HostileMediaServer server;
  const std::string base = "http://hostile:" + std::to_string(server.port());
  auto loads = std::make_shared<Loads>();
  auto loader = hostileLoader(loads);
  std::vector<std::string> huge;
  for (int n = 0; n < 17; ++n) {
    const char* kind = n % 3 == 0 ? "/big" : n % 3 == 1 ? "/stream" : "/chunked";
    huge.push_back(base + kind + std::to_string(n) + "?r=" + std::to_string(7919 * n));
  }
  // The rows asked for in order; a small thumbnail after them reports when
  // the thread has come past them all.
  for (int build = 0; build < 2; ++build) {
    SCOPED_TRACE(build == 0 ? "first build of the rows" : "second build of the rows");
    for (const std::string& url : huge) EXPECT_EQ(loader->thumbnailFile(url), "");
    if (build == 1) {
      EXPECT_EQ(loader->queued(), 0u) << "asked for again";
    }
    const std::string last = base + "/done" + std::to_string(build);
    EXPECT_EQ(loader->thumbnailFile(last), "");
    const auto reports = loads->waitFor(static_cast<std::size_t>(build) + 1);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(build) + 1);
    EXPECT_EQ(reports.back().first, last) << "only the small thumbnail is reported";
  }
  const std::vector<HostileMediaServer::Served> served = server.waitServed(huge.size() + 2);
  ASSERT_EQ(served.size(), huge.size() + 2);
  for (const auto& one : served) {
    SCOPED_TRACE(one.target);
    // The client read at most the cap; what the socket buffers took besides
    // is far below the body.
    EXPECT_LT(one.bodySent, std::uint64_t(16) << 20);
  }
  for (const auto& count : server.requestsByTarget()) EXPECT_EQ(count.second, 1) << count.first;
  for (const std::string& url : huge) {
    EXPECT_EQ(cache.lookup(FileCache::thumbnailUrl("hostile", url).c_str(), false), "") << url;
  }
  EXPECT_EQ(filesBelow(cache.directory() + "/thumbnail/hostile").size(), 2u);
  EXPECT_EQ(cache.thumbnailTotal(), 2u * 1024);
  EXPECT_EQ(cache.lookup(readme.c_str(), false), readmePath);
  EXPECT_EQ(readFile(readmePath), own);
  EXPECT_EQ(cache.total(), own.size() + cache.thumbnailTotal());
}

// More thumbnails within the cap than their room holds, under a cache limit
// far below them: the oldest thumbnails make room, the download stays.
TEST_F(ThumbnailLoaderTest, ThumbnailsOverTheirRoomEvictNoDownload) {
  FileCache& cache = processFileCache();
  cache.limit = std::uint64_t(1) << 20;
  const std::string readme = "smb://halvio-away/Public/Documents/readme.txt";
  const std::string own(900 * 1024, 'r');
  const std::string readmePath = cache.store(readme.c_str(), own.data(), own.data() + own.size());
  HostileMediaServer server;
  const std::string base = "http://hostile:" + std::to_string(server.port());
  auto loads = std::make_shared<Loads>();
  auto loader = hostileLoader(loads);
  const std::size_t count = FileCache::kThumbnailRoom / HostileMediaServer::kSmallBody + 4;
  std::vector<std::string> urls;
  for (std::size_t n = 0; n < count; ++n) urls.push_back(base + "/small" + std::to_string(n));
  for (const std::string& url : urls) EXPECT_EQ(loader->thumbnailFile(url), "");
  const auto reports = loads->waitFor(count);
  ASSERT_EQ(reports.size(), count);

  EXPECT_EQ(readFile(readmePath), own);
  EXPECT_EQ(cache.lookup(readme.c_str(), false), readmePath);
  EXPECT_LE(cache.thumbnailTotal(), FileCache::kThumbnailRoom);
  const std::size_t kept = FileCache::kThumbnailRoom / HostileMediaServer::kSmallBody;
  EXPECT_EQ(cache.thumbnailTotal(), kept * HostileMediaServer::kSmallBody);
  EXPECT_EQ(filesBelow(cache.directory() + "/thumbnail/hostile").size(), kept);
  EXPECT_EQ(loader->thumbnailFile(urls.front()), "") << "the oldest made room";
  EXPECT_EQ(loader->thumbnailFile(urls.back()), reports.back().second);
  EXPECT_EQ(cache.total(), own.size() + cache.thumbnailTotal());
}

// An address of 6,000 bytes after its host: fetched once, kept under a
// bounded name among the device's thumbnails, answered from there after.
TEST_F(ThumbnailLoaderTest, LongAddressIsKeptUnderABoundedName) {
  FileCache& cache = processFileCache();
  HostileMediaServer server;
  auto loads = std::make_shared<Loads>();
  auto loader = hostileLoader(loads);
  const std::string url = "http://x:" + std::to_string(server.port()) + "/" + std::string(6000, 'A');
  EXPECT_EQ(loader->thumbnailFile(url), "");
  const auto reports = loads->waitFor(1);
  ASSERT_EQ(reports.size(), 1u);
  const std::string path = reports[0].second;
  EXPECT_EQ(boost::filesystem::path(path).parent_path().string(), cache.directory() + "/thumbnail/hostile");
  EXPECT_LE(boost::filesystem::path(path).filename().string().size(), cache.nameMax());
  EXPECT_EQ(readFile(path), std::string(1024, 'j'));
  EXPECT_EQ(loader->thumbnailFile(url), path);
  EXPECT_EQ(loader->queued(), 0u);
  const auto served = server.waitServed(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].target, "/" + std::string(6000, 'A'));
}

}  // namespace thumbnail_loader_test
