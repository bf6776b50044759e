#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace halvio {

// Which files of the photo folder count as photos of the library.

// True when the name can be a file name on an SMB share: valid UTF-8 of at
// most 255 bytes, no control characters, none of \ / : * ? " < > |, not "."
// or "..", and not ending in a space or a dot.
bool isSmbFileName(const std::string& name);

// True when the name's extension (case ignored) is one of the image or video
// types a camera or phone writes (jpg, heic, png, raw formats, mov, mp4, ...;
// docs/photo-backup.md lists them all).
// Dots and spaces at the end of the name are not part of it ("trail.jpg. "
// has the extension jpg): a name the device cannot hold as it is is still a
// photo, which the backup stores with '_' in their place.
bool hasPhotoOrVideoExtension(const std::string& name);
// Those extensions, in lower case.
const std::set<std::string>& photoAndVideoExtensions();

// What the library says of a file it leaves out for its type.
inline constexpr const char* kNotAPhotoType = "not a picture or video type the backup takes";

// True when a file modified at mtime (seconds) may still be being written at
// now: modified less than settleSeconds ago (or up to settleSeconds ahead of
// the clock). A file dated further in the future is taken as it is.
bool isStillBeingWritten(std::int64_t mtime, std::int64_t now, std::int64_t settleSeconds);

}  // namespace halvio
