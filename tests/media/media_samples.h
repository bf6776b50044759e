#pragma once

// Small media files a media server indexes, written from bytes so the tests
// need no image or audio tools.

#include <cstdint>
#include <string>

namespace halvio::test {

// A baseline greyscale JPEG of width x height pixels, all one grey: one
// quantisation table of ones and Huffman tables holding one one-bit code each
// (DC difference 0, end of block), so every 8x8 block is the two bits "00".
inline std::string makeJpeg(unsigned width, unsigned height) {
  auto be16 = [](unsigned v) { return std::string{char((v >> 8) & 0xFF), char(v & 0xFF)}; };
  std::string jpeg = "\xFF\xD8";  // start of image
  jpeg += std::string("\xFF\xDB", 2) + be16(67) + std::string(1, '\0') + std::string(64, '\x01');
  jpeg += std::string("\xFF\xC0", 2) + be16(11) + '\x08' + be16(height) + be16(width) +
          std::string("\x01\x01\x11\x00", 4);
  for (char tableClass : {'\x00', '\x10'}) {
    jpeg += std::string("\xFF\xC4", 2) + be16(20) + tableClass + '\x01' + std::string(15, '\0') + '\0';
  }
  jpeg += std::string("\xFF\xDA", 2) + be16(8) + std::string("\x01\x01\x00\x00\x3F\x00", 6);
  const unsigned blocks = ((width + 7) / 8) * ((height + 7) / 8);
  const unsigned bits = 2 * blocks;
  std::string scan((bits + 7) / 8, '\0');
  const unsigned padding = unsigned(scan.size()) * 8 - bits;
  if (padding) scan.back() = char((1u << padding) - 1);  // pad with one-bits
  jpeg += scan;
  jpeg += "\xFF\xD9";  // end of image
  return jpeg;
}

// A PCM WAV file, 8000 Hz, mono, 16 bit, of `samples` samples of silence.
inline std::string makeWav(std::uint32_t samples) {
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
  };
  auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; };
  const std::uint32_t dataBytes = samples * 2;
  std::string wav = "RIFF" + le32(36 + dataBytes) + "WAVE";
  wav += "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
  wav += "data" + le32(dataBytes) + std::string(dataBytes, '\0');
  return wav;
}

}  // namespace halvio::test
