// The application's settings file (DATA/config/halvio.conf, which the
// application writes with Qt's QSettings in its INI format, and which a
// person or any program of the user may edit), as halvio-core reads it.
// Input, used twice:
//  - as the file's bytes: what is read is UTF-8 text; the last general key
//    counts, whatever lines come before the file's own; the cache size is
//    taken from that text alone;
//  - as a value and two other settings (separated by 0xFF bytes; the first
//    byte picks how they are written): the value written as the settings
//    library writes a text (escapes, quotes where needed) or as a person
//    writes it (in double quotes, or bare with blanks around it), among
//    other settings, an earlier value of the same key and another section's
//    value of it: what is read back is the value (trimmed when bare).
// The library's own reading is compared with halvio-core's on a table of
// files in tests/kit (settings_readers_test.cpp); the writer here is written
// from the library's format, not from the reader.
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_target.h"
#include "platform/settings_file.h"
#include "platform/utf8_sequence.h"

namespace {

const std::string kKey = halvio::kCacheSizeSetting;

std::optional<std::string> valueIn(const std::string& file) {
  std::istringstream in(file);
  return halvio::readSettingsValue(in, kKey);
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = halvio::utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The input's bytes as UTF-8 text: a byte that starts no valid sequence
// becomes '?', and so does U+FEFF (which the library drops when a value's
// text starts with it, as a byte order mark).
std::string utf8From(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = halvio::utf8SequenceLength(bytes, i);
    if (length == 0 || bytes.substr(i, length) == "\xEF\xBB\xBF") {
      text += '?';
      i += length ? length : 1;
    } else {
      text += bytes.substr(i, length);
      i += length;
    }
  }
  return text;
}

bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string hexEscape(unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  if (c >= 16) out += digits[c >> 4];
  out += digits[c & 15];
  return out;
}

// A text value as the settings library writes it: a text that starts with
// '@' gets a second one; control characters, '"' and '\' are escaped (a hex
// digit right after a "\0" or "\xNN" escape is escaped too, so that it is
// not read into it); the rest goes as UTF-8; the whole is quoted when it
// holds ';', ',' or '=', or starts or ends with a blank.
std::string writtenByLibrary(const std::string& value) {
  const std::string text = value.empty() || value[0] != '@' ? value : "@" + value;
  std::string out;
  bool quote = false;
  bool escapeHexDigit = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ';' || c == ',' || c == '=') quote = true;
    if (escapeHexDigit && isHexDigit(c)) {
      out += hexEscape(c);
      continue;
    }
    escapeHexDigit = false;
    switch (c) {
      case '\0':
        out += "\\0";
        escapeHexDigit = true;
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
      case '\\':
        out += '\\';
        out += ch;
        break;
      default:
        if (c <= 0x1F) {
          out += hexEscape(c);
          escapeHexDigit = true;
        } else {
          out += ch;
        }
    }
  }
  if (quote || (!out.empty() && (out.front() == ' ' || out.back() == ' '))) out = '"' + out + '"';
  return out;
}

// In double quotes, as a person writes it: only '"' and '\' escaped.
std::string writtenQuoted(const std::string& value) {
  std::string out = "\"";
  if (!value.empty() && value[0] == '@') out += '@';
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string trimmedBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a person can write the value bare: nothing in it that the format
// reads otherwise.
bool writableBare(const std::string& value) {
  return !value.empty() && trimmedBlanks(value).compare(0, 1, "@") != 0 &&
         value.find_first_of("\"\\,;\n\r") == std::string::npos;
}

void checkFileBytes(const std::string& file) {
  const std::optional<std::string> value = valueIn(file);
  if (value) HALVIO_FUZZ_CHECK(isUtf8(*value));
  // A general key before the file's own lines changes nothing of how they
  // read: the file's last general key counts, else that one. (A byte order
  // mark counts only at the very start of a file.)
  if (file.compare(0, 3, "\xEF\xBB\xBF") != 0)
    HALVIO_FUZZ_CHECK(valueIn("[General]\n" + kKey + "=7\n" + file) == (value ? *value : std::string("7")));
  // The cache size comes from that text alone: a size of 1 to 12 digits
  // (blanks around them allowed), else the default and the text said.
  const halvio::CacheSizeSetting size = halvio::cacheSizeFromText(value);
  HALVIO_FUZZ_CHECK(size.present == value.has_value());
  HALVIO_FUZZ_CHECK(size.megabytes > 0 && size.megabytes < 1000000000000LL);
  if (size.notUnderstood) {
    HALVIO_FUZZ_CHECK(value && *size.notUnderstood == *value);
    HALVIO_FUZZ_CHECK(size.megabytes == halvio::kDefaultCacheMegabytes);
  } else if (value) {
    const std::string digits = trimmedBlanks(*value);
    HALVIO_FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
    HALVIO_FUZZ_CHECK(std::stoll(digits) == size.megabytes);
  }
  HALVIO_FUZZ_CHECK(halvio::cacheLimitBytes(size.megabytes) / halvio::kCacheMegabyte ==
                    static_cast<unsigned long long>(size.megabytes));
  std::istringstream again(file);
  const halvio::CacheSizeSetting fromFile = halvio::cacheSizeSetting(again);
  HALVIO_FUZZ_CHECK(fromFile.megabytes == size.megabytes && fromFile.notUnderstood == size.notUnderstood);
}

void checkWrittenValue(std::string_view input) {
  if (input.empty()) return;
  const auto how = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::string parts[3];
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? input.find('\xFF') : std::string_view::npos;
    parts[k] = utf8From(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::string& value = parts[0];
  std::string written;
  std::string expected = value;
  switch (how % 3) {
    case 0:
      written = writtenByLibrary(value);
      break;
    case 1:
      written = writtenQuoted(value);
      break;
    default:
      if (!writableBare(value)) return;
      written = std::string(how / 3 % 3, ' ') + value + std::string(how / 9 % 3, '\t');
      expected = trimmedBlanks(value);
      break;
  }
  const std::string end = how & 0x80 ? "\r\n" : "\n";
  std::string file = how & 0x40 ? "\xEF\xBB\xBF" : "";
  if (how & 0x20) file += kKey + "=" + writtenByLibrary(parts[1]) + end;  // an earlier value
  file += std::string(how & 0x10 ? "[general]" : "[General]") + end;
  file += "username_preference=" + writtenByLibrary(parts[1]) + end;
  file += kKey + " = " + written + end;
  file += "sort_files_by_date=" + writtenByLibrary(parts[2]) + end;
  file += "[Other]" + end + kKey + "=" + writtenByLibrary(parts[2]) + end;  // another section's
  const std::optional<std::string> read = valueIn(file);
  HALVIO_FUZZ_CHECK(read.has_value());
  HALVIO_FUZZ_CHECK(*read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkFileBytes(text);
  checkWrittenValue(text);
  return 0;
}
