#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvio {

// The moment a photo was taken, from the EXIF block at the start of a photo
// file (JPEG APP1, or a bare "Exif\0\0" block), read with libexif.
//
// DateTimeOriginal ("YYYY:MM:DD HH:MM:SS") is taken with its
// OffsetTimeOriginal ("+HH:MM") when the photo has one, else as local time of
// this machine (the camera's clock shows local time). Result: whole seconds
// since 1970 UTC. Empty when the bytes hold no EXIF block, no
// DateTimeOriginal, or one that is blank or not a valid date (such as the
// "0000:00:00 00:00:00" some cameras write).
//
// Reads only what it is given; never throws (except std::bad_alloc). Any
// thread.
std::optional<std::int64_t> exifDateOriginal(const unsigned char* data, std::size_t size);

// The same for a text pair as it stands in the EXIF entries (offset may be
// empty). Exposed for tests.
std::optional<std::int64_t> exifDateFromText(const std::string& dateTime, const std::string& offset);

// How many leading bytes of a file exifDateOriginal needs at most: the EXIF
// block of a JPEG is one APP1 segment (at most 64 KiB) near the start.
constexpr std::size_t kExifPrefixBytes = 256 * 1024;

}  // namespace halvio
