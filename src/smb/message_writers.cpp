/*
 * Encodes names and the AndX block into a message. The size calculation repeats the conversions of
 * the writers, so a change to either encoding or its terminator must be made in both.
 */
#include "smb/message_writers.h"

#include "platform/text_conversions.h"

namespace com_tobrant {

void writeAndXHeader(Buffer& buffer) {
  appendU8(buffer, 0xFF);
  appendU8(buffer, 0);
  appendU16(buffer, 0);
}

void writeUtf16Name(Buffer& buffer, const std::wstring& text) {
  appendUtf16(buffer, utf32ToUtf16(text));
  appendU16(buffer, 0);
}

void writeName(Buffer& buffer, const std::wstring& text, bool unicode) {
  if (unicode) {
    writeUtf16Name(buffer, text);
    return;
  }
  const std::string utf8 = utf32ToUtf8(text);
  appendBytes(buffer, utf8.data(), utf8.size());
  appendU8(buffer, 0);
}

// "abc" takes 3 * 2 + 2 = 8 bytes in UTF-16 and 3 + 1 = 4 in UTF-8.
std::size_t encodedNameSize(const std::wstring& text, bool unicode) {
  if (unicode) return utf32ToUtf16(text).size() * 2 + 2;
  return utf32ToUtf8(text).size() + 1;
}

}  // namespace com_tobrant
