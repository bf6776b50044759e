#pragma once

#include <string>

namespace http {
namespace server {
namespace mime_types {

// The MIME type of a file extension ("mp4", ".MP4" -> "video/mp4"): one
// leading full stop is dropped and case is ignored; an unknown or empty
// extension gives "text/plain".
std::string extension_to_type(const std::string& extension);

}  // namespace mime_types
}  // namespace server
}  // namespace http
