#pragma once

// Builds small JPEG files with an EXIF block, written byte by byte from the
// EXIF layout (TIFF header, IFD0 with DateTime and the pointer to the EXIF
// IFD, the EXIF IFD with DateTimeOriginal and OffsetTimeOriginal), so that
// the reader (libexif) is checked against an encoder of our own.

#include <cstdint>
#include <string>
#include <vector>

namespace halvio::test {

struct ExifJpegOptions {
  std::string dateTimeOriginal;                 // empty: no such entry
  std::string offsetTimeOriginal;               // empty: no such entry
  std::string dateTime = "2001:02:03 04:05:06"; // IFD0's DateTime (not the one to use)
  bool bigEndian = false;                       // "MM" instead of "II"
  bool jfifFirst = false;                       // an APP0 JFIF segment before the EXIF one
  std::size_t imageBytes = 1000;                // filler after the EXIF segment
};

class ExifJpegWriter {
 public:
  static std::string build(const ExifJpegOptions& o) {
    ExifJpegWriter w(o.bigEndian);
    // TIFF header; IFD0 at 8.
    w.m_tiff += o.bigEndian ? "MM" : "II";
    w.u16(42);
    w.u32(8);
    struct Entry {
      std::uint16_t tag;
      std::string text;
    };
    std::vector<Entry> exifEntries;
    if (!o.dateTimeOriginal.empty()) exifEntries.push_back({0x9003, o.dateTimeOriginal});
    if (!o.offsetTimeOriginal.empty()) exifEntries.push_back({0x9011, o.offsetTimeOriginal});

    const std::uint32_t ifd0 = 8;
    const std::uint32_t ifd0Size = 2 + 2 * 12 + 4;
    const std::uint32_t exifIfd = ifd0 + ifd0Size;
    const std::uint32_t exifIfdSize = 2 + static_cast<std::uint32_t>(exifEntries.size()) * 12 + 4;
    std::uint32_t data = exifIfd + exifIfdSize;

    // IFD0: DateTime (ASCII, out of line) and the EXIF IFD pointer.
    const std::string dateTime = o.dateTime + '\0';
    w.u16(2);
    w.entry(0x0132, 2, static_cast<std::uint32_t>(dateTime.size()), data);
    std::string payload = dateTime;
    data += static_cast<std::uint32_t>(dateTime.size());
    w.entry(0x8769, 4, 1, exifIfd);
    w.u32(0);
    // EXIF IFD.
    w.u16(static_cast<std::uint16_t>(exifEntries.size()));
    for (const Entry& e : exifEntries) {
      const std::string text = e.text + '\0';
      const std::uint32_t count = static_cast<std::uint32_t>(text.size());
      if (count <= 4) {
        w.u16(e.tag);
        w.u16(2);
        w.u32(count);
        std::string inline4 = text;
        inline4.resize(4, '\0');
        w.m_tiff += inline4;
      } else {
        w.entry(e.tag, 2, count, data);
        payload += text;
        data += count;
      }
    }
    w.u32(0);
    w.m_tiff += payload;

    std::string jpeg = "\xFF\xD8";
    if (o.jfifFirst) {
      const std::string jfif("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
      jpeg += segment(0xE0, jfif);
    }
    jpeg += segment(0xE1, std::string("Exif\0\0", 6) + w.m_tiff);
    for (std::size_t i = 0; i < o.imageBytes; ++i) jpeg += static_cast<char>(i * 7 % 251);
    jpeg += "\xFF\xD9";
    return jpeg;
  }

  // A JPEG with no EXIF block (only JFIF).
  static std::string withoutExif(std::size_t imageBytes = 1000) {
    const std::string jfif("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    std::string jpeg = "\xFF\xD8" + segment(0xE0, jfif);
    for (std::size_t i = 0; i < imageBytes; ++i) jpeg += static_cast<char>(i * 13 % 251);
    return jpeg + "\xFF\xD9";
  }

 private:
  explicit ExifJpegWriter(bool bigEndian) : m_big(bigEndian) {}

  static std::string segment(unsigned char marker, const std::string& body) {
    const std::size_t length = body.size() + 2;
    std::string s;
    s += '\xFF';
    s += static_cast<char>(marker);
    s += static_cast<char>(length >> 8);
    s += static_cast<char>(length & 0xFF);
    return s + body;
  }
  void u16(std::uint16_t v) {
    if (m_big) {
      m_tiff += static_cast<char>(v >> 8);
      m_tiff += static_cast<char>(v & 0xFF);
    } else {
      m_tiff += static_cast<char>(v & 0xFF);
      m_tiff += static_cast<char>(v >> 8);
    }
  }
  void u32(std::uint32_t v) {
    if (m_big) {
      u16(static_cast<std::uint16_t>(v >> 16));
      u16(static_cast<std::uint16_t>(v & 0xFFFF));
    } else {
      u16(static_cast<std::uint16_t>(v & 0xFFFF));
      u16(static_cast<std::uint16_t>(v >> 16));
    }
  }
  void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  }

  bool m_big;
  std::string m_tiff;
};

}  // namespace halvio::test
