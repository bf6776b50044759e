#pragma once

#include <string>

// The names a photo takes in the backup folder. Pure functions; any thread.
namespace halvio::backup {

// The photo's name for n = 0; for n of 1 or more the name split at its last
// '.' (the extension keeps its dot; no '.' gives an empty extension) with
// " (n)" between base and extension: IMG_0001.JPG, 2 -> "IMG_0001 (2).JPG";
// notes, 2 -> "notes (2)"; ".hidden", 1 -> " (1).hidden".
std::string numberedName(const std::string& name, unsigned n);

// The hidden temporary name of a final name: ".NAME.tmp" for k = 0,
// ".NAME(k).tmp" for k of 1 or more.
std::string temporaryName(const std::string& finalName, unsigned k);

// True for a name that matches the leftover pattern ".*.tmp".
bool isTemporaryName(const std::string& name);

// Why a photo name cannot be stored on the device, or empty when it can:
// names that are empty, "." or "..", or hold '/', '\\', ':', '*', '?', '"',
// '<', '>', '|' or a control character (0x00 to 0x1F, 0x7F) are refused.
std::string unstorableNameReason(const std::string& name);

}  // namespace halvio::backup
