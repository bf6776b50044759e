#pragma once

#include <cstddef>
#include <string>

// The names a photo takes in the backup folder, and the names the uploads
// write beside a file. Pure functions; any thread.
namespace halvio::backup {

// The longest name the device stores: 255 bytes of UTF-8 (a Linux file
// system's limit; in UTF-16, SMB's own unit, that is never more than 255).
constexpr std::size_t kMaxNameBytes = 255;

// The name a photo of the library is stored under in the backup folder
// (before numberedName): the last segment of its path in the library
// ("2024/05/IMG_1.JPG" -> "IMG_1.JPG"; the backup folder holds every photo
// side by side, and numberedName keeps two of one name apart), with each
// character the device cannot hold replaced by '_' as the device's own
// clients do: '\\', ':', '*', '?', '"', '<', '>', '|', control characters, bytes
// that are not UTF-8, and a trailing dot or space. A name that is already
// storable stays exactly as it is, so photos backed up before keep their
// names. Never empty, ".", or "..".
std::string deviceName(const std::string& photoName);

// The photo's final name for n = 0; for n of 1 or more the name split at its
// last '.' (the extension keeps its dot; no '.' gives an empty extension) with
// " (n)" between base and extension: IMG_0001.JPG, 2 -> "IMG_0001 (2).JPG";
// notes, 2 -> "notes (2)"; ".hidden", 1 -> " (1).hidden". Always at most
// kMaxNameBytes: a longer result loses the end of its base (never in the
// middle of a UTF-8 character), then the end of its extension.
std::string numberedName(const std::string& name, unsigned n);

// The hidden temporary name of the photo's final name for n: "." + final
// name + ".tmp" for k = 0, "." + final name + "(k).tmp" for k of 1 or more;
// IMG_0001.JPG, 2, 0 -> ".IMG_0001 (2).JPG.tmp". Always at most
// kMaxNameBytes: the final name in it is shortened the way numberedName
// shortens, to the room the dot and the suffix leave.
std::string temporaryName(const std::string& photoName, unsigned n, unsigned k);

// True for a name that matches the leftover pattern ".*.tmp".
bool isTemporaryName(const std::string& name);

// True when name is exactly temporaryName(photoName, n, k) for some n and k.
bool isTemporaryNameOf(const std::string& name, const std::string& photoName);

// The hidden name a replace that cannot rename over a file in one step moves
// that file aside to while the new one takes its name: "." + name +
// ".aside" for k = 0, "." + name + ".aside(k)" for k of 1 or more; at most
// kMaxNameBytes (name shortened as temporaryName shortens it). A form no
// other name of the program takes: never a temporary name (it does not end
// in ".tmp"), so no sweep of temporary files ever meets it.
std::string asideName(const std::string& name, unsigned k);

// True when aside is exactly asideName(name, k) for some k.
bool isAsideNameOf(const std::string& aside, const std::string& name);

// The visible name a whole hidden file takes for the moment before it
// replaces the file under name in one step (a device renames no hidden file
// so): name + ".replacing" for k = 0, name + ".replacing(k)" for k of 1 or
// more; at most kMaxNameBytes (name shortened as temporaryName shortens it).
// Never a temporary name (it does not end in ".tmp"), nor an aside name;
// visible unless name begins with a dot.
std::string replacingName(const std::string& name, unsigned k);

// True when candidate is exactly replacingName(name, k) for some k.
bool isReplacingNameOf(const std::string& candidate, const std::string& name);

}  // namespace halvio::backup
