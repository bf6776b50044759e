#pragma once

#include <cstdint>
#include <string>

// Pieces of a direct device address (a command sent straight to a device on
// the local network, authenticated by a local-session token).

// Seconds since 1970 times 1000 in lower-case hexadecimal: 1388534400 gives
// "1434b198400".
std::string directTimeStamp(std::int64_t secondsSince1970);

// MD5 over the token followed by the time stamp, 32 lower-case hex digits.
std::string directDigest(const std::string& token, const std::string& timeStamp);
