#pragma once

#include <QString>
#include <cstdint>

namespace halvio::kit {

// A size for the user as halvio::formatByteSize writes it, in decimal units
// (1 kB = 1000 bytes, as the file managers of the desktop count): "450.0 MB"
// for 450,000,000 bytes. Every size the application shows goes through here.
QString byteSizeText(std::uint64_t bytes);

}  // namespace halvio::kit
