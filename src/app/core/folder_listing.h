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
// of a device that is not connected delivers none; "no listing came from the
// device within 5 s (is it connected?)"), and the media server's
// exchange limit more when the device has one (the pairing's own bound);
// StopRequested when stop (optional) is requested meanwhile.
FolderListing listFolder(const boost::shared_ptr<File>& folder, bool online,
                         std::chrono::milliseconds timeout, StopRequest* stop = nullptr);

// The indices of the names that match wanted: the exact name alone when
// names holds it, else every name that is the same without regard to case
// as the device's SMB server compares names (beyond ASCII: "été" matches
// "Été"). More than one: which is meant is not known.
std::vector<std::size_t> matchingNames(const std::vector<std::string>& names, const std::string& wanted);

// The one match of matchingNames; npos when there is none, or several.
std::size_t matchName(const std::vector<std::string>& names, const std::string& wanted);

// The matches, for a message: "\"Dup.txt\" and \"DUP.txt\"".
std::string ambiguityText(const std::vector<std::string>& names, const std::vector<std::size_t>& matches);

// The child called name, matched as matchName does, or null; when several
// match, ambiguous (optional) receives their names (ambiguityText).
boost::shared_ptr<File> findChild(const FolderListing& listing, const std::string& name,
                                  std::string* ambiguous = nullptr);

// "Share/a/b" split at '/', empty parts dropped.
std::vector<std::string> splitPath(const std::string& path);
