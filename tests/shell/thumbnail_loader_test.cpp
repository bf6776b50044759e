// The folder screen's thumbnail loader against a media server that names
// another device's files as its thumbnails: what the device serves stays
// among its own thumbnails.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/kit/background_pool.h"
#include "app/screens/thumbnail_loader.h"
#include "doubles/media/media_server_double.h"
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

class ThumbnailLoaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    halvio::kit::finishBackgroundWork(std::chrono::seconds(30));
    processFileCache().clear();
  }

  static boost::shared_ptr<Device> device(const std::string& id, const std::string& name) {
    // The media server double listens on this address, whatever host the
    // resource URLs name.
    return boost::make_shared<Device>(id, name, "127.0.0.1", boost::posix_time::second_clock::universal_time());
  }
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

}  // namespace thumbnail_loader_test
