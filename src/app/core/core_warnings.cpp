/*
 * Keeps the wording of each CoreWarning in one table and turns that table into the indented list
 * the help prints. A new enum value needs its own row added here by hand.
 */
#include "app/core/core_warnings.h"

const std::vector<CoreWarningKind>& coreWarningKinds() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<CoreWarningKind> kKinds = {
      {CoreWarning::kCacheSize, "the cache size setting (cachesize_preference) not understood: 1000 MB is used"},
      {CoreWarning::kCloudNotReached,
       "the cloud service not reached: the stored devices are reached on the local network without it"},
      {CoreWarning::kDeviceListNotRefreshed, "the device list not refreshed: the stored devices are listed"},
      {CoreWarning::kNotStored, "something not stored for the offline view"},
      {CoreWarning::kNoMediaPairing, "a folder the media server paired nothing of"},
      {CoreWarning::kGuestSession, "a device whose SMB server took the account's credentials as a guest's"},
      {CoreWarning::kCacheDeletedCopy, "a copy the file cache deleted to make room for the download"},
      {CoreWarning::kPeerSignOut, "the peer network's sign-out not taken or not confirmed"},
      {CoreWarning::kCoreWorkLeft, "work of the core still running at the end"},
  };
  return kKinds;
}

std::string coreWarningList(const std::string& indent) {
  std::string list;
  // Each row ends with a newline, the last one too, so the caller adds none after the list.
  for (const CoreWarningKind& kind : coreWarningKinds()) list += indent + "- " + kind.what + "\n";
  return list;
}
