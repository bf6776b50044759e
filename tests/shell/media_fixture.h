#pragma once

// Signed in to the test bed with its device connected, a window (modal host
// in a tap-detecting window) to present screens in, and the listing of a
// folder of the device's share.

#include "shell/shell_fixture.h"

#include <boost/filesystem.hpp>

#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/modal_host.h"
#include "app/kit/screen.h"
#include "app/shell/tap_detecting_window.h"
#include "model/device.h"
#include "model/file.h"
#include "model/share.h"
#include "smb/smb_error.h"

namespace halvio::test {

class MediaFixture : public ShellFixture {
 protected:
  // Signs in and connects the bed's device; false (with a failure) when
  // something did not come.
  void signInAndConnect() {
    startBed();
    if (IsSkipped()) return;
    storeCredentials();
    launch();
    ASSERT_TRUE(stateBecomes(Model::State::Online));
    ASSERT_TRUE(processUntil([] { return !Model::instance()->devices().empty(); }, 10000));
    device = Model::instance()->devices().front();
    ASSERT_TRUE(device->connect(true) || device->isConnected());
    ASSERT_TRUE(device->isConnected()) << device->connectError();
    { LockedShares ignored = device->shares(true); }
    ASSERT_TRUE(processUntil([&] { return device->lockShare(bed->options().share).second != nullptr; }, 15000));
    shareRoot = device->lockShare(bed->options().share)->root();
  }

  // The window with its modal host and an empty root screen.
  void openWindow(int width = 480, int height = 640) {
    window = std::make_unique<halvio::app::TapDetectingWindow>();
    host = new halvio::kit::ModalHost;
    root = new halvio::kit::Screen;
    host->setRoot(root);
    window->setCentralWidget(host);
    window->resize(width, height);
    window->show();
    host->notifyShown();
  }

  // The children of a folder below the share, listed over SMB.
  std::vector<boost::shared_ptr<File>> list(const boost::shared_ptr<File>& folder) {
    struct Result {
      std::mutex mutex;
      bool done = false;
      std::vector<boost::shared_ptr<File>> files;
    };
    auto result = std::make_shared<Result>();
    folder->requestChildren(
        true,
        [result](bool, FileSet& files, std::exception*) {
          std::lock_guard<std::mutex> lock(result->mutex);
          result->files.assign(files.begin(), files.end());
          result->done = true;
        },
        [result](const com_tobrant::SMBError&) {
          std::lock_guard<std::mutex> lock(result->mutex);
          result->done = true;
        });
    EXPECT_TRUE(processUntil(
        [&] {
          std::lock_guard<std::mutex> lock(result->mutex);
          return result->done;
        },
        15000));
    std::lock_guard<std::mutex> lock(result->mutex);
    return result->files;
  }

  // The entry of folder named name; null when there is none.
  boost::shared_ptr<File> child(const boost::shared_ptr<File>& folder, const std::string& name) {
    for (const boost::shared_ptr<File>& file : list(folder))
      if (file->name() == name) return file;
    return nullptr;
  }

  // The files of folder whose names are given, in that order.
  std::vector<boost::shared_ptr<File>> files(const boost::shared_ptr<File>& folder,
                                             const std::vector<std::string>& names) {
    std::vector<boost::shared_ptr<File>> all = list(folder), picked;
    for (const std::string& name : names)
      for (const boost::shared_ptr<File>& file : all)
        if (file->name() == name) picked.push_back(file);
    EXPECT_EQ(picked.size(), names.size());
    return picked;
  }

  void TearDown() override {
    window.reset();
    ShellFixture::TearDown();
  }

  boost::shared_ptr<Device> device;
  boost::shared_ptr<File> shareRoot;
  std::unique_ptr<halvio::app::TapDetectingWindow> window;
  halvio::kit::ModalHost* host = nullptr;
  halvio::kit::Screen* root = nullptr;
};

}  // namespace halvio::test
