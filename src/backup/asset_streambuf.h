#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>

namespace halvio {
class PhotoReader;
}

// A standard input stream buffer over one photo of the library, so that the
// SMB client reads a photo like a file. It holds 520 bytes at a time: the
// first read fills the whole buffer, later reads keep the last 8 bytes for
// putting back and read 512 more after them. A read error is written to the
// standard output ("Error while reading asset: " and the reason) and ends the
// stream.
//
// A read longer than the buffer (the SMB client's chunks) goes straight into
// the reader's own memory, one read of the photo for the whole length, and
// the last 8 bytes of it are kept for putting back; shorter reads go through
// the buffer as above.
//
// Seeking (seekg/tellg, from the beginning, the current position or the end)
// moves within the photo's bytes; a position before 0 or after the end fails
// and leaves the position as it was. Seeking within the bytes held keeps them;
// elsewhere the next read starts afresh at the new position.
//
// Threads: one thread at a time.
class asset_streambuf : public std::streambuf {
 public:
  explicit asset_streambuf(std::shared_ptr<halvio::PhotoReader> representation);

  static constexpr std::size_t kPutBack = 8;
  static constexpr std::size_t kBufferSize = 520;

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  pos_type moveTo(std::int64_t position);

  std::shared_ptr<halvio::PhotoReader> m_representation;
  char m_buffer[kBufferSize];
  std::uint64_t m_offset = 0;  // offset in the photo of the byte after the get area
};
