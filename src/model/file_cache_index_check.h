#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace file_cache_detail {

// Walks the index text in (size bytes from its current position) as the
// serialization library's text archive reads it, without making anything
// from it, and tells whether every count and length it announces is met by
// bytes that are really there: the signature, the number of entries (each
// entry must follow) and the length of every path and key (the bytes must
// follow). The library trusts them and allocates before reading, so an index
// of a few bytes can announce gigabytes; a false answer (why says what is
// wrong) means the index must not be handed to it. Library versions before 4,
// which wrote no item version, are refused too. Leaves in at an unspecified
// position, possibly failed.
bool indexFitsItsSize(std::istream& in, std::uint64_t size, std::string& why);

}  // namespace file_cache_detail
