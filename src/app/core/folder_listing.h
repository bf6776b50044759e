#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <string>
#include <vector>

class File;
class StopRequest;

// The children of one folder as one File::requestChildren call delivered them.
struct FolderListing {
  bool online = false;
  std::vector<boost::shared_ptr<File>> children;  // the listing's order: folders first, then by name
};

// Lists folder's children (online over SMB, or from the offline catalogue) and
// waits for the result on the calling thread. Throws StepFailed with the
// listing's error, or when no result came within timeout (an online listing
// of a device that is not connected delivers none); StopRequested when stop
// (optional) is requested meanwhile.
FolderListing listFolder(const boost::shared_ptr<File>& folder, bool online, std::chrono::milliseconds timeout,
                         StopRequest* stop = nullptr);

// The index of wanted in names: the exact name, else the one name that is
// the same without regard to case (as the device's SMB server matches
// names; ASCII letters only); npos when there is none, or several that
// differ only in case.
std::size_t matchName(const std::vector<std::string>& names, const std::string& wanted);

// The child called name, matched as matchName does, or null.
boost::shared_ptr<File> findChild(const FolderListing& listing, const std::string& name);

// "Share/a/b" split at '/', empty parts dropped.
std::vector<std::string> splitPath(const std::string& path);
