#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Conversions between the three text forms of the SMB client:
//  - UTF-8 (std::string): URLs, paths and everything the rest of the program sees;
//  - wide text (std::wstring, 32-bit characters, UTF-32LE in memory): credentials
//    and paths handed to requests;
//  - UTF-16LE (std::u16string): what travels in Unicode SMB messages and in NTLM.
//
// Every function opens its own converter, so all of them may run on any thread
// at the same time. None of them throws (except std::bad_alloc): an invalid or
// incomplete sequence ends the conversion there and the result holds what was
// converted before it; when no converter can be opened the result is empty.
namespace com_tobrant {

// The result stops at the first zero character of the input.
std::string utf32ToUtf8(const std::wstring& text);

// The result stops at the first zero unit of the input.
std::string utf16ToUtf8(const std::u16string& text);

// UTF-16LE bytes to UTF-8 as utf16ToUtf8 converts them, through one converter
// kept for many texts (a folder listing converts a name per entry, and opening
// a converter costs more than converting a name). The bytes are taken as they
// are, zero units included; an odd last byte is left out. One thread uses an
// object at a time.
class Utf16Decoder {
 public:
  Utf16Decoder() = default;
  ~Utf16Decoder();
  Utf16Decoder(const Utf16Decoder&) = delete;
  Utf16Decoder& operator=(const Utf16Decoder&) = delete;

  std::string decode(const std::uint8_t* bytes, std::size_t size);

 private:
  void* m_cd = nullptr;  // the iconv converter, opened on first use
};

// Characters beyond U+FFFF become surrogate pairs; zero characters are kept.
std::u16string utf32ToUtf16(const std::wstring& text);

// Zero bytes are kept as zero units, with what follows them.
std::u16string utf8ToUtf16(const std::string& text);

// The result stops at the first zero byte of the input.
std::wstring utf8ToUtf32(const std::string& text);

}  // namespace com_tobrant
