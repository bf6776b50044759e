#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "platform/photo_library.h"

// Access to one photo's bytes, owned by its Asset (Asset::helper).
//
// Threads: one thread at a time (the backup's worker, or whoever uploads).
class AssetHelper {
 public:
  virtual ~AssetHelper() = default;

  // A stream over the photo's bytes from the beginning. A second open
  // replaces the stream of the first (references to it become invalid).
  virtual std::istream& open() = 0;
  // Destroys the stream and its buffer; nothing when none is open.
  virtual void close() = 0;
  // The photo's byte size.
  virtual std::uint64_t size() = 0;
  // The version of the photo the open stream reads; with no stream open, the
  // version of the photo as it is now. Compared before and after a copy, it
  // tells whether the photo changed meanwhile.
  virtual halvio::PhotoVersion version() = 0;
  // The version the library's listing saw when it chose the photo (all 0
  // when it cannot tell): the photo is sent only while it is that version.
  virtual halvio::PhotoVersion listedVersion() const { return halvio::PhotoVersion(); }
  // Why the photo cannot be read now (the library no longer holds it, or
  // refuses it: "No such file or directory"); empty when it can. Opens the
  // photo anew; an open stream is left as it is.
  virtual std::string unreadable() = 0;
  // The text that identifies the photo: the asset's name as it was when the
  // helper was made. Valid as long as the helper.
  virtual const char* url() const = 0;
};
