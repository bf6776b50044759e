#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

class File;

namespace halvio::app {

// A picture: the MIME type of the extension of the file's URL starts with
// "image/" (shared MIME database).
bool isImageFile(const File& file);

// Audio or video: the streaming server's MIME type of the extension of the
// file's cache path starts with "audio" or "video".
bool canStreamFile(const File& file);

// The media server's JPEG thumbnail of a picture: the first resource whose
// protocol information carries "DLNA.ORG_PN=JPEG_TN" of an image item; empty
// when the file has none.
std::string thumbnailUrl(const File& file);

// What a player gets for the streamable files of a folder: the local copy's
// path for a file the cache holds, else the streaming server's loopback
// address of its smb URL (starting the server when needed); an empty
// address where the server cannot listen (the player asks again and says
// why).
std::vector<std::string> playableAddresses(const std::vector<boost::shared_ptr<File>>& files);

// The file's cache path; empty when its URL has no place in the cache.
std::string localPathOf(const File& file);

}  // namespace halvio::app
