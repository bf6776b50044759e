#pragma once

#include <cstdint>
#include <string>

namespace halvio {

// A size as every message and screen shows it, in decimal units as disks and
// networks count them: below 1000 the bytes themselves ("0 bytes", "1 byte",
// "999 bytes"), above in kB, MB, GB, TB, PB or EB of 1000 of the unit below,
// with one decimal rounded half up ("450,000,000" is "450.0 MB", 999,950 is
// "1.0 MB", never "1000.0 kB"). Any thread.
std::string formatByteSize(std::uint64_t bytes);

}  // namespace halvio
