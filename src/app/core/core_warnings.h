#pragma once

#include <string>
#include <vector>

// Every kind of warning halvio-core gives: the run goes on, and a run whose
// steps all worked ends with status 3, each warning on standard error saying
// what was not done in full. This is the one list of them: --help gives it
// (coreWarningList) and docs/halvio-core.md repeats it word for word (a test
// holds the two together), so a new kind of warning is added here first.
enum class CoreWarning {
  kCacheSize,               // cachesize_preference not understood
  kCloudNotReached,         // the stored devices reached without the service
  kDeviceListNotRefreshed,  // the stored devices stand for the service's list
  kNotStored,               // the offline view lacks something
  kNoMediaPairing,          // a folder listed without its media items
  kGuestSession,            // the account's credentials taken as guest
  kCacheDeletedCopy,        // the cache made room for the download
  kPeerSignOut,             // the sign-out not taken or not confirmed
  kCoreWorkLeft,            // the program ends without waiting for it
};

struct CoreWarningKind {
  CoreWarning kind;
  const char* what;  // "a folder the media server paired nothing of"
};

// Every kind, in the order the help lists them.
const std::vector<CoreWarningKind>& coreWarningKinds();

// The list as the help gives it: one kind a line, "  - WHAT", each line
// beginning with indent.
std::string coreWarningList(const std::string& indent);
