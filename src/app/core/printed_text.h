#pragma once

#include <string>

// A line of halvio-core (or a part of one) made of parts, each written for
// its reader: words and names for a person one to one (printableName: a
// control byte or '%' as %XX), a local path as a path a shell takes back
// (printablePath), an address as the address a player opens
// (printableAddress). Escaping made for one reader is never applied to
// another's part. A std::string or a literal converts as a person's text, so
// that a name can reach a line only escaped; parts join with +.
class PrintedText {
 public:
  PrintedText() = default;
  PrintedText(const std::string& text);  // NOLINT: a person's text, escaped
  PrintedText(const char* text);         // NOLINT: the same

  static PrintedText path(const std::string& localPath);
  static PrintedText address(const std::string& url);
  // Text that a rule of its own has already written for its reader (a
  // listing's entry); plain is what it says, for the log.
  static PrintedText written(const std::string& printed, const std::string& plain);

  PrintedText& operator+=(const PrintedText& more);

  // What is written to the terminal or the file.
  const std::string& printed() const { return m_printed; }
  // The parts as they are, for the log (which escapes its lines itself).
  const std::string& plain() const { return m_plain; }

 private:
  std::string m_printed;
  std::string m_plain;
};

PrintedText operator+(PrintedText first, const PrintedText& second);
