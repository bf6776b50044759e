#pragma once

#include <cstdint>
#include <string>

// The exact count of bytes, and from 1000 bytes on the size as every message
// writes it: "999 bytes", "450000000 bytes (450.0 MB)".
std::string byteCountText(std::int64_t bytes);

// One entry of a folder's listing as halvio-core prints it, for a person and
// a script alike: its parts separated by two blanks,
//   NAME  SIZE                  a file
//   NAME  SIZE  media: "TITLE"  a file paired with a media-server item
//   NAME/                       a folder (a name never holds '/')
//   NAME/  media: "TITLE"       a folder paired with one
// SIZE as byteCountText writes it. The name and the title are escaped so
// that no separator can appear inside them: as printableName writes names
// (control bytes, bytes that are not UTF-8 and '%' as %XX), and a blank
// that begins or ends the name or the title, or stands beside another
// blank, as %20; a '"' of the title as %22. Decoding every %XX of a part
// gives its bytes back. title: null when the entry is not paired.
std::string listingEntry(const std::string& name, bool folder, std::int64_t size, const std::string* title);
