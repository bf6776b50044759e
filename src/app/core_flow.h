#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/core_options.h"
#include "app/step_report.h"

class Device;
class File;
class Model;
struct FolderListing;

// The core driven end to end as a user would: sign in, see the devices,
// connect one, see its shares, open a folder (media items paired), download a
// file into the cache, and see the folder again offline once the device is
// gone. Each step prints one line through the report and throws StepFailed
// when it does not work; run() stops at the first failure.
//
// Runs on the calling thread; the core's callbacks and signals arrive on its
// workers and are waited for with the options' time limit.
class CoreFlow {
 public:
  // in: where the answer to "stop the device" comes from.
  CoreFlow(const CoreOptions& options, StepReport& report, std::istream& in);
  ~CoreFlow();

  // 0 when every step worked, 1 at the first failure (already printed).
  int run();

 private:
  void signIn();
  void showDevices();
  void connectDevice();
  void showShares();
  void openFolder();
  void downloadFile();
  void listOffline();

  // Walks from the share root to the folder of path ("Share/a/b"), listing
  // each level (online or from the catalogue); returns the last listing's
  // folder and fills listing with its children.
  boost::shared_ptr<File> walk(const std::vector<std::string>& path, bool online, FolderListing& listing);

  std::chrono::milliseconds timeout() const;

  const CoreOptions& m_options;
  StepReport& m_report;
  std::istream& m_in;
  Model* m_model = nullptr;
  boost::shared_ptr<Device> m_device;
  std::string m_shareName;
  std::vector<std::string> m_folderNames;  // the online listing of the folder, in order
  std::string m_downloadedUrl;
};
