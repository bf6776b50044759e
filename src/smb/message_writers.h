#pragma once

#include <string>

#include "smb/message_buffer.h"

namespace com_tobrant {

// The 4-byte AndX block that begins the words of every AndX request:
// AndXCommand 0xFF (none follows), AndXReserved 0, AndXOffset 0.
void writeAndXHeader(Buffer& buffer);

// The UTF-16LE form of text followed by a 2-byte zero.
void writeUtf16Name(Buffer& buffer, const std::wstring& text);

// UTF-16LE with a 2-byte zero when unicode, else UTF-8 with one zero byte.
void writeName(Buffer& buffer, const std::wstring& text, bool unicode);

// Bytes writeName() produces for text.
std::size_t encodedNameSize(const std::wstring& text, bool unicode);

}  // namespace com_tobrant
