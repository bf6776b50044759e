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
// UTF-16 from a peer may hold a lone surrogate (a unit of a pair without its
// other half: a file system's name passed through as it is). It is decoded
// as the three-byte sequence of its code point, which is not valid UTF-8 but
// converts back to the very unit, so every UTF-16 name has a UTF-8 form of
// its own and the device's name can be asked for again (every printer of
// names escapes those bytes as it escapes any byte that is not UTF-8). A
// high surrogate's sequence directly followed by a low one's is not such a
// form (the pair's four-byte sequence is).
//
// The functions are plain computation: any thread, at the same time. None of
// them throws (except std::bad_alloc): an invalid or incomplete sequence of
// UTF-8 or wide text ends the conversion there and the result holds what was
// converted before it.
namespace com_tobrant {

// The result stops at the first zero character of the input.
std::string utf32ToUtf8(const std::wstring& text);

// The result stops at the first zero unit of the input; nothing before it is
// lost.
std::string utf16ToUtf8(const std::u16string& text);

// UTF-16LE bytes (a name of an SMB reply) to UTF-8 as utf16ToUtf8 converts
// them, without loss: every unit is converted, lone surrogates and zero units
// included; an odd last byte is left out. utf8ToUtf16 gives the units back.
class Utf16Decoder {
 public:
  std::string decode(const std::uint8_t* bytes, std::size_t size);
};

// Characters beyond U+FFFF become surrogate pairs; zero characters are kept.
std::u16string utf32ToUtf16(const std::wstring& text);

// Zero bytes are kept as zero units, with what follows them.
std::u16string utf8ToUtf16(const std::string& text);

// The result stops at the first zero byte of the input.
std::wstring utf8ToUtf32(const std::string& text);

}  // namespace com_tobrant
