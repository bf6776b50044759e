#include "model/model.h"

#include <string>

#include "cloud/halvio_client.h"
#include "model/device.h"
#include "model/path_helpers.h"
#include "platform/url.h"
#include "smb/smb_error.h"

// Paths of files on their device and web links to them. The application's
// smb URLs carry the device id as their host.

namespace {

// The parts of an smb URL that name a file on a device, split as the SMB
// client splits them: host (the device id), share, path inside the share.
struct FileLocation {
  std::string host;
  std::string share;
  std::string path;
};

FileLocation locate(const std::string& url) {
  std::string scheme, user, password, host, port, pathPart;
  const bool hasPath = Url::parse(url, scheme, user, password, host, port, pathPart);
  if (!hasPath || pathPart.empty()) com_tobrant::throwSMBError(-1, "Invalid URL specified");
  if (scheme != "smb") com_tobrant::throwSMBError(-1, "Invalid protocol specified");
  FileLocation location;
  location.host = host;
  const std::size_t slash = pathPart.find('/');
  location.share = pathPart.substr(0, slash);
  if (location.share.empty()) com_tobrant::throwSMBError(-1, "Invalid URL specified");
  if (slash != std::string::npos) location.path = pathPart.substr(slash + 1);
  while (!location.path.empty() && location.path.back() == '/') location.path.pop_back();
  return location;
}

}  // namespace

std::string Model::devicePath(const std::string& url) {
  const FileLocation location = locate(url);
  boost::shared_ptr<Device> device = findDevice(location.host.c_str());
  if (!device) return std::string();
  std::string path = m_cloud->getSharePath(device->info(), location.share);
  return appendPathComponent(path, location.path);
}

std::string Model::createWebLink(const std::string& url, const std::string& password, std::int32_t downloads,
                                 std::int64_t expiry, std::int32_t notify) {
  const FileLocation location = locate(url);
  boost::shared_ptr<Device> device = findDevice(location.host.c_str());
  if (!device) return std::string();
  const std::string path = devicePath(url);
  return m_cloud->createWebLink(device->info(), downloads, expiry, password, notify != 0, path);
}
