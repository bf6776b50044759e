/*
 * Keeps two texts side by side, one escaped for its reader and one plain for the log. The
 * constructors and factories choose the escaping once, and joining appends each text to its own
 * kind, so nothing is escaped twice.
 */
#include "app/core/printed_text.h"

#include "platform/printable_text.h"

PrintedText::PrintedText(const std::string& text) : m_printed(halvio::printableName(text)), m_plain(text) {}

PrintedText::PrintedText(const char* text) : PrintedText(std::string(text)) {}

PrintedText PrintedText::path(const std::string& localPath) {
  return written(halvio::printablePath(localPath), localPath);
}

PrintedText PrintedText::address(const std::string& url) { return written(halvio::printableAddress(url), url); }

PrintedText PrintedText::written(const std::string& printed, const std::string& plain) {
  PrintedText text;
  text.m_printed = printed;
  text.m_plain = plain;
  return text;
}

PrintedText& PrintedText::operator+=(const PrintedText& more) {
  m_printed += more.m_printed;
  m_plain += more.m_plain;
  return *this;
}

// first is a copy, so the caller's left operand stays unchanged.
PrintedText operator+(PrintedText first, const PrintedText& second) { return first += second; }
