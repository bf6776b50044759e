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

// A share name names a share of the device: not empty, not "." or "..", and
// without '\\' or NUL ('/' ends it). The cloud client refuses the others with
// std::invalid_argument, which is no runtime error: they are refused here, as
// the URL errors they are.
bool isShareName(const std::string& share) {
  if (share.empty() || share == "." || share == "..") return false;
  return share.find('\\') == std::string::npos && share.find('\0') == std::string::npos;
}

// Throws SMBError(-1, ...) for a URL that names no file of a share.
FileLocation locate(const std::string& url) {
  std::string scheme, user, password, host, port, pathPart;
  const bool hasPath = Url::parse(url, scheme, user, password, host, port, pathPart);
  if (!hasPath || pathPart.empty()) com_tobrant::throwSMBError(-1, "Invalid URL specified");
  if (scheme != "smb") com_tobrant::throwSMBError(-1, "Invalid protocol specified");
  FileLocation location;
  location.host = host;
  const std::size_t slash = pathPart.find('/');
  location.share = pathPart.substr(0, slash);
  if (!isShareName(location.share)) com_tobrant::throwSMBError(-1, "Invalid URL specified");
  if (slash != std::string::npos) location.path = pathPart.substr(slash + 1);
  while (!location.path.empty() && location.path.back() == '/') location.path.pop_back();
  return location;
}

std::string pathOnDevice(HalvioClient& cloud, const Device& device, const FileLocation& location) {
  std::string path = cloud.getSharePath(device.info(), location.share);
  return appendPathComponent(path, location.path);
}

}  // namespace

std::string Model::devicePath(const std::string& url) {
  const FileLocation location = locate(url);
  boost::shared_ptr<Device> device = findDevice(location.host.c_str());
  if (!device) return std::string();
  return pathOnDevice(*m_cloud, *device, location);
}

std::string Model::createWebLink(const std::string& url, const std::string& password, std::int32_t downloads,
                                 std::int64_t expiry, std::int32_t notify) {
  const FileLocation location = locate(url);
  // One device for both requests: a refresh that drops it meanwhile cannot
  // make the link point at an empty path.
  boost::shared_ptr<Device> device = findDevice(location.host.c_str());
  if (!device) return std::string();
  const std::string path = pathOnDevice(*m_cloud, *device, location);
  return m_cloud->createWebLink(device->info(), downloads, expiry, password, notify != 0, path);
}
