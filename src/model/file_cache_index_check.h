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
// wrong) means the index must not be handed to it. Only the layout this cache
// writes is known to the walk, so anything else is refused as well: library
// versions before 4 (no item version) or newer than the installed library's,
// and class information or item versions other than 0 (a tracked class makes
// the reader take more tokens per object, so it would read lengths and
// counts where the walk read none). Leaves in at an unspecified position,
// possibly failed.
bool indexFitsItsSize(std::istream& in, std::uint64_t size, std::string& why);

}  // namespace file_cache_detail
