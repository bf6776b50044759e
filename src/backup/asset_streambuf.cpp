/*
 * Serves a photo's bytes through a small window, the get area, and one number, m_offset, the photo
 * position of egptr(). Refills in underflow() and direct reads in xsgetn() both read at m_offset
 * and advance it by what they got. seekoff() and seekpos() reduce a request to an absolute
 * position for moveTo(), which shifts gptr() inside the window or empties it and sets m_offset.
 * The position arithmetic rests on m_offset matching egptr(), so change the two together.
 */
#include "backup/asset_streambuf.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/photo_library.h"

asset_streambuf::asset_streambuf(std::shared_ptr<halvio::PhotoReader> representation)
    : m_representation(std::move(representation)) {
  // An empty get area at the very end of the buffer marks that nothing has been read here yet;
  // underflow() tests eback() for it.
  char* end = m_buffer + kBufferSize;
  setg(end, end, end);
}

asset_streambuf::int_type asset_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());

  // After the first read the get area lies in the buffer: keep its last
  // bytes for putting back and read after them.
  char* start = m_buffer;
  char* readAt = m_buffer;
  if (eback() != m_buffer + kBufferSize) {
    // With 520 bytes consumed, 8 are kept and 512 are read after them. With only 3 consumed, those
    // 3 move to offsets 5 to 7, so new bytes still start at offset 8; the ranges may overlap,
    // hence memmove.
    const std::size_t keep = std::min<std::size_t>(kPutBack, static_cast<std::size_t>(gptr() - eback()));
    start = m_buffer + kPutBack - keep;
    std::memmove(start, gptr() - keep, keep);
    readAt = m_buffer + kPutBack;
  }
  const std::size_t want = static_cast<std::size_t>(m_buffer + kBufferSize - readAt);
  std::string error;
  const std::size_t got = m_representation ? m_representation->read(m_offset, readAt, want, error) : 0;
  if (!m_representation) error = "no photo";
  if (!error.empty()) std::cout << "Error while reading asset: " << error << std::endl;
  if (got == 0) return traits_type::eof();
  m_offset += got;
  setg(start, readAt, readAt + got);
  return traits_type::to_int_type(*gptr());
}

std::streamsize asset_streambuf::xsgetn(char_type* s, std::streamsize n) {
  std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
  if (done > 0) {
    std::memcpy(s, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
  }
  // More is wanted than was held, so the get area is used up and m_offset is the reading position.
  // With 20 bytes held, a request for 65536 asks the reader for 65516 here.
  while (n - done > static_cast<std::streamsize>(kBufferSize)) {
    std::string error;
    const std::size_t got =
        m_representation ? m_representation->read(m_offset, s + done, static_cast<std::size_t>(n - done), error) : 0;
    if (!m_representation) error = "no photo";
    if (!error.empty()) std::cout << "Error while reading asset: " << error << std::endl;
    if (got == 0) return done;  // the end of the photo, or a read error: the stream ends
    m_offset += got;
    done += static_cast<std::streamsize>(got);
    // The bytes just read end the get area, as after a refill.
    const std::size_t keep = std::min<std::size_t>(kPutBack, static_cast<std::size_t>(done));
    std::memcpy(m_buffer, s + done - keep, keep);
    setg(m_buffer, m_buffer + keep, m_buffer + keep);
  }
  // At most 520 bytes remain, and the base class fetches them through underflow(). After a direct
  // read a refill asks for 512, so a rest of 520 takes at least two.
  if (done < n) done += std::streambuf::xsgetn(s + done, n - done);
  return done;
}

asset_streambuf::pos_type asset_streambuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which) {
  if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
  std::int64_t base = 0;
  if (direction == std::ios_base::cur) {
    // Unread bytes were already counted in m_offset: after a first fill of 520 with 100 consumed,
    // this gives 520 - 420 = 100.
    base = static_cast<std::int64_t>(m_offset) - static_cast<std::int64_t>(egptr() - gptr());
  } else if (direction == std::ios_base::end) {
    base = m_representation ? static_cast<std::int64_t>(m_representation->size()) : 0;
  } else if (direction != std::ios_base::beg) {
    return pos_type(off_type(-1));
  }
  return moveTo(base + static_cast<std::int64_t>(offset));
}

asset_streambuf::pos_type asset_streambuf::seekpos(pos_type position, std::ios_base::openmode which) {
  if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
  return moveTo(static_cast<std::int64_t>(off_type(position)));
}

asset_streambuf::pos_type asset_streambuf::moveTo(std::int64_t position) {
  const std::int64_t size = m_representation ? static_cast<std::int64_t>(m_representation->size()) : 0;
  // A position equal to the size is allowed, and without a reader only 0 passes.
  if (position < 0 || position > size) return pos_type(off_type(-1));
  // Bytes held: [m_offset - (egptr - eback), m_offset).
  const std::int64_t heldEnd = static_cast<std::int64_t>(m_offset);
  const std::int64_t heldStart = heldEnd - static_cast<std::int64_t>(egptr() - eback());
  if (position >= heldStart && position <= heldEnd) {  // the end too: a tellg keeps what can be put back
    setg(eback(), eback() + (position - heldStart), egptr());
  } else {
    // Back to the constructor's empty state, so the next underflow() keeps no bytes from the old
    // position.
    char* end = m_buffer + kBufferSize;
    setg(end, end, end);
    m_offset = static_cast<std::uint64_t>(position);
  }
  return pos_type(off_type(position));
}
