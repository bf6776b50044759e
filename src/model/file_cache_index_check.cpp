#include "model/file_cache_index_check.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/archive/basic_archive.hpp>

namespace file_cache_detail {

namespace {

const char kSignature[] = "serialization::archive";

// Reads the tokens of a text archive the way its reader does: numbers after
// white space; a string as its length, one separating character and then
// that many bytes.
class IndexWalk {
 public:
  IndexWalk(std::istream& in, std::uint64_t size) : m_in(in), m_end(offset() + size) {}

  bool number(std::uint64_t& value) {
    m_in >> value;
    return !m_in.fail();
  }
  bool signedNumber() {
    std::int64_t value = 0;
    m_in >> value;
    return !m_in.fail();
  }
  // Skips a string after checking that its bytes are there; keeps the first
  // up to keep bytes of it in kept.
  bool string(std::string& why, const char* what, std::size_t keep = 0, std::string* kept = nullptr) {
    std::uint64_t length = 0;
    if (!number(length)) {
      why = std::string("no length of ") + what;
      return false;
    }
    if (m_in.get() == std::char_traits<char>::eof()) {
      why = std::string("nothing after the length of ") + what;
      return false;
    }
    const std::uint64_t here = offset();
    if (here > m_end || length > m_end - here) {
      why = std::string("the length of ") + what + " (" + std::to_string(length) + ") exceeds the file";
      return false;
    }
    if (kept) {
      kept->resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, keep)));
      m_in.read(&(*kept)[0], static_cast<std::streamsize>(kept->size()));
      length -= kept->size();
    }
    m_in.ignore(static_cast<std::streamsize>(length));
    if (m_in.fail()) {
      why = std::string("the file ends inside ") + what;
      return false;
    }
    return true;
  }

 private:
  std::uint64_t offset() {
    const std::streamoff at = m_in.tellg();
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
  }

  std::istream& m_in;
  const std::uint64_t m_end;
};

// Reads count numbers that must all be 0: class information as this cache
// writes it (not tracked, version 0) and item versions. The reader reads more
// tokens for a tracked class (an object id), so any other value would make it
// read the rest differently from this walk.
bool zeros(IndexWalk& walk, int count, const char* what, std::string& why) {
  for (int i = 0; i < count; ++i) {
    std::uint64_t value = 0;
    if (!walk.number(value)) {
      why = std::string("the file ends inside ") + what;
      return false;
    }
    if (value != 0) {
      why = std::string("unknown ") + what + " (" + std::to_string(value) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

bool indexFitsItsSize(std::istream& in, std::uint64_t size, std::string& why) {
  IndexWalk walk(in, size);
  std::string signature;
  if (!walk.string(why, "the signature", sizeof kSignature, &signature)) return false;
  if (signature != kSignature) {
    why = "not a serialization archive";
    return false;
  }
  // Versions before 4 wrote no item version; newer ones than the library's
  // own are refused by the reader anyway.
  std::uint64_t libraryVersion = 0;
  const std::uint64_t newest = static_cast<std::uint64_t>(boost::archive::BOOST_ARCHIVE_VERSION());
  if (!walk.number(libraryVersion) || libraryVersion < 4 || libraryVersion > newest) {
    why = "an archive version this cache does not read";
    return false;
  }
  std::uint64_t count = 0;
  if (!zeros(walk, 2, "class information of the list", why)) return false;
  if (!walk.number(count)) {
    why = "the file ends inside the list header";
    return false;
  }
  if (!zeros(walk, 1, "item version of the list", why)) return false;
  // Each entry takes bytes of its own, so a count the file cannot hold ends
  // the walk at its end, long before the count.
  for (std::uint64_t i = 0; i < count; ++i) {
    // Class information of the entry and of its path, before the first.
    if (i == 0 && !zeros(walk, 4, "class information of the entries", why)) return false;
    if (!walk.string(why, "a path") || !walk.string(why, "a key")) return false;
    std::uint64_t entrySize = 0;
    if (!walk.signedNumber() || !walk.number(entrySize)) {
      why = "the file ends inside entry " + std::to_string(i) + " of " + std::to_string(count);
      return false;
    }
  }
  return true;
}

}  // namespace file_cache_detail
