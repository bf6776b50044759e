#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The backup's error record.
//   type 0: none (code 0)
//   type 1: any other failure (code -1, the exception's or the reason's text)
//   type 2: a backup condition: code 1 not enough free space, 2 the backup
//           folder does not exist (for both the message names the device and
//           the folder or the sizes, when the upload knew them), 3 the backup
//           device could not be connected
//           (the message: the device's own words for why, when it has them)
//           (0, no backup device, is known to the screens but never made)
//   type 3: an SMB failure (code the SMB status, the SMB error's text)
//   type 4: an HTTP status from an installed uploader (code the status)
class Error {
 public:
  Error() = default;
  // A null message counts as empty.
  Error(int errorType, std::int64_t errorCode, const char* text)
      : type(errorType), code(errorCode), message(text ? text : "") {}
  Error(int errorType, std::int64_t errorCode, const std::string& text)
      : type(errorType), code(errorCode), message(text) {}

  int type = 0;
  std::int64_t code = 0;
  std::string message;
};

// An upload step's word that its photo can no longer be read from the library
// (deleted or moved while it was uploaded): nothing of it is left on the
// device; the manager drops the photo until the next scan and goes on with
// the next one. The text says what happened, naming the photo.
class PhotoGoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An upload step's word that its photo is no longer the version the
// library's listing chose (it is being written or was edited since):
// nothing of it is left on the device; the manager holds the photo back
// until a listing sees it settled (BackupManager::waitForListing) and goes
// on with the next one.
class PhotoChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
