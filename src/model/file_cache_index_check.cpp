#include "model/file_cache_index_check.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

}  // namespace

bool indexFitsItsSize(std::istream& in, std::uint64_t size, std::string& why) {
  IndexWalk walk(in, size);
  std::string signature;
  if (!walk.string(why, "the signature", sizeof kSignature, &signature)) return false;
  if (signature != kSignature) {
    why = "not a serialization archive";
    return false;
  }
  std::uint64_t libraryVersion = 0, tracking = 0, version = 0, count = 0, itemVersion = 0;
  if (!walk.number(libraryVersion) || libraryVersion < 4) {
    why = "no library version, or one without item versions";
    return false;
  }
  if (!walk.number(tracking) || !walk.number(version) || !walk.number(count) || !walk.number(itemVersion)) {
    why = "the file ends inside the list header";
    return false;
  }
  // Each entry takes bytes of its own, so a count the file cannot hold ends
  // the walk at its end, long before the count.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == 0) {
      // Class information of the entry and of its path.
      std::uint64_t classInfo = 0;
      for (int k = 0; k < 4; ++k) {
        if (!walk.number(classInfo)) {
          why = "the file ends inside the entries' class information";
          return false;
        }
      }
    }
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
