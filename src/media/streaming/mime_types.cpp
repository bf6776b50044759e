/*
 * Looks a file extension up in a fixed table of string pairs, row by row, and hands back the type
 * beside it. The table is constant and the lookup works on its own copy of the argument, so calls
 * share no changing state.
 */
#include "media/streaming/mime_types.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace http {
namespace server {
namespace mime_types {
namespace {

struct mapping {
  const char* extension;
  const char* mime_type;
};

// Extensions stand here in lower case and without a full stop, since extension_to_type brings its
// argument to that form and then compares exactly: a row "MP4" or ".mp4" would not be found. The
// scan takes the first match, so a second row for the same extension would have no effect.
const mapping kMappings[] = {
    {"aif", "audio/x-aiff"},       {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},      {"asf", "video/x-ms-asf"},
    {"asr", "video/x-ms-asf"},     {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},         {"snd", "audio/basic"},
    {"avi", "video/x-msvideo"},    {"bmp", "image/bmp"},
    {"cmx", "image/x-cmx"},        {"cod", "image/cis-cod"},
    {"gif", "image/gif"},          {"ico", "image/x-icon"},
    {"ief", "image/ief"},          {"jfif", "image/pipeg"},
    {"jpe", "image/jpeg"},         {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},         {"lsf", "video/x-la-asf"},
    {"lsx", "video/x-la-asf"},     {"m3u", "audio/x-mpegurl"},
    {"m4v", "video/x-m4v"},        {"mid", "audio/mid"},
    {"rmi", "audio/mid"},          {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},     {"movie", "video/x-sgi-movie"},
    {"mp2", "video/mpeg"},         {"mpa", "video/mpeg"},
    {"mpe", "video/mpeg"},         {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},         {"mpv2", "video/mpeg"},
    {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},
    {"pbm", "image/x-portable-bitmap"},
    {"pgm", "image/x-portable-graymap"},
    {"pnm", "image/x-portable-anymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"ra", "audio/x-pn-realaudio"}, {"ram", "audio/x-pn-realaudio"},
    {"ras", "image/x-cmu-raster"}, {"rgb", "image/x-rgb"},
    {"svg", "image/svg+xml"},      {"tif", "image/tiff"},
    {"tiff", "image/tiff"},        {"wav", "audio/x-wav"},
    {"xbm", "image/x-xbitmap"},    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
};

}  // namespace

std::string extension_to_type(const std::string& extension) {
  std::string ext = extension;
  // Just one full stop goes: "..mp4" becomes ".mp4", matches no row and gives "text/plain".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  boost::algorithm::to_lower(ext);
  for (const mapping& m : kMappings) {
    if (ext == m.extension) return m.mime_type;
  }
  return "text/plain";
}

}  // namespace mime_types
}  // namespace server
}  // namespace http
