/*
 * Decides from a file's name and modification time alone whether it can be stored on a share, is a
 * picture or video, and has settled. No file is opened here, and the only state is a constant set
 * of extensions.
 */
#include "platform/photo_file_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/utf8_sequence.h"

namespace halvio {
namespace {


}  // namespace

bool isSmbFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The control character test comes first: strchr would also match a zero byte, at the string's
    // terminator.
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
    const std::size_t length = utf8SequenceLength(name, i);
    // Besides refusing the name, this return keeps the loop from standing still on a length of 0.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

const std::set<std::string>& photoAndVideoExtensions() {
  static const std::set<std::string> extensions = {
      // images
      "jpg", "jpeg", "jpe", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif", "avif",
      // camera raw formats
      "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "raf", "pef", "srw", "x3f",
      // videos
      "mov", "mp4", "m4v", "3gp", "3g2", "avi", "mkv", "webm", "mts", "m2ts", "mpg", "mpeg", "wmv"};
  return extensions;
}

bool hasPhotoOrVideoExtension(const std::string& name) {
  const std::set<std::string>& extensions = photoAndVideoExtensions();
  // Trailing dots and spaces are not part of the extension: the backup
  // stores such a name with '_' in their place ("trail.jpg." is a photo).
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
  // For "trail.jpg. " end is 9, the search back from index 8 finds the dot at 5, and "jpg"
  // remains. A name whose only dot comes first, such as ".jpg", has no extension.
  const std::size_t dot = name.rfind('.', end == 0 ? 0 : end - 1);
  if (end == 0 || dot == std::string::npos || dot == 0 || dot + 1 >= end) return false;
  std::string extension = name.substr(dot + 1, end - dot - 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extensions.count(extension) != 0;
}

bool isStillBeingWritten(std::int64_t mtime, std::int64_t now, std::int64_t settleSeconds) {
  // With now 1000 and settleSeconds 10, times from 991 to 1010 count as still being written; 990
  // and 1011 do not.
  return mtime > now - settleSeconds && mtime <= now + settleSeconds;
}

}  // namespace halvio
