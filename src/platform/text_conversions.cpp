#include "platform/text_conversions.h"

#include <iconv.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace com_tobrant {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
static_assert(sizeof(char16_t) == 2, "UTF-16 units are 16-bit");

// glibc loads the UTF-16 and UTF-32 converters as modules and unloads them when
// their last converter closes, so opening one converter per call would load and
// unload a shared object every time (slow, and a source of false data-race
// reports from the dynamic loader under ThreadSanitizer). One converter of each
// module, opened on first use and closed at exit, keeps both loaded; no
// conversion ever runs on them.
class LoadedModules {
 public:
  LoadedModules() : m_utf16(iconv_open("UTF-16LE", "UTF-8")), m_utf32(iconv_open("UTF-32LE", "UTF-8")) {}
  ~LoadedModules() {
    for (iconv_t cd : {m_utf16, m_utf32}) {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }
  LoadedModules(const LoadedModules&) = delete;
  LoadedModules& operator=(const LoadedModules&) = delete;

 private:
  iconv_t m_utf16;
  iconv_t m_utf32;
};

void keepConverterModulesLoaded() { static const LoadedModules modules; }

// One iconv converter, closed when it goes out of scope.
class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(openConverter(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts inBytes bytes at in into a zero-filled area of room bytes and
  // returns the area with its produced length. Conversion ends at the first
  // invalid or incomplete sequence; what came before it is kept.
  std::vector<char> convert(const void* in, std::size_t inBytes, std::size_t room, std::size_t& produced) {
    std::vector<char> out(room, 0);
    produced = 0;
    if (!valid()) return out;
    // iconv never writes through its input pointer; the cast only fits its C signature.
    char* inPtr = const_cast<char*>(static_cast<const char*>(in));
    char* outPtr = out.data();
    std::size_t outLeft = room;
    iconv(m_cd, &inPtr, &inBytes, &outPtr, &outLeft);
    produced = room - outLeft;
    return out;
  }

 private:
  static iconv_t openConverter(const char* to, const char* from) {
    keepConverterModulesLoaded();
    return iconv_open(to, from);
  }

  iconv_t m_cd;
};

// Text of CharT read from area up to its first zero character (or the produced end).
template <typename CharT>
std::basic_string<CharT> upToZero(const std::vector<char>& area, std::size_t produced) {
  std::size_t count = produced / sizeof(CharT);
  std::basic_string<CharT> text(count, CharT());
  if (count) std::memcpy(&text[0], area.data(), count * sizeof(CharT));
  std::size_t zero = text.find(CharT());
  if (zero != std::basic_string<CharT>::npos) text.resize(zero);
  return text;
}

template <typename CharT>
std::basic_string<CharT> allProduced(const std::vector<char>& area, std::size_t produced) {
  std::size_t count = produced / sizeof(CharT);
  std::basic_string<CharT> text(count, CharT());
  if (count) std::memcpy(&text[0], area.data(), count * sizeof(CharT));
  return text;
}

}  // namespace

std::string utf32ToUtf8(const std::wstring& text) {
  Converter cv("UTF-8", "UTF-32LE");
  if (!cv.valid()) return {};
  std::size_t produced = 0;
  // data() is followed by a zero character: convert it too.
  auto area = cv.convert(text.c_str(), (text.size() + 1) * sizeof(wchar_t), text.size() * 4 + 1, produced);
  return upToZero<char>(area, produced);
}

std::string utf16ToUtf8(const std::u16string& text) {
  Converter cv("UTF-8", "UTF-16LE");
  if (!cv.valid()) return {};
  std::size_t produced = 0;
  auto area = cv.convert(text.c_str(), (text.size() + 1) * sizeof(char16_t), text.size() * 4 + 1, produced);
  return upToZero<char>(area, produced);
}

Utf16Decoder::~Utf16Decoder() {
  if (m_cd && m_cd != reinterpret_cast<void*>(-1)) iconv_close(static_cast<iconv_t>(m_cd));
}

std::string Utf16Decoder::decode(const std::uint8_t* bytes, std::size_t size) {
  size &= ~std::size_t(1);
  if (size == 0) return {};
  if (!m_cd) {
    keepConverterModulesLoaded();
    m_cd = iconv_open("UTF-8", "UTF-16LE");
  }
  if (m_cd == reinterpret_cast<void*>(-1)) return {};
  iconv_t cd = static_cast<iconv_t>(m_cd);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start after whatever the last text left
  // A unit gives at most 3 bytes, a surrogate pair (2 units) 4.
  std::string text(size / 2 * 3, '\0');
  char* inPtr = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  std::size_t inLeft = size;
  char* outPtr = &text[0];
  std::size_t outLeft = text.size();
  iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  text.resize(text.size() - outLeft);
  return text;
}

std::u16string utf32ToUtf16(const std::wstring& text) {
  Converter cv("UTF-16LE", "UTF-32LE");
  if (!cv.valid()) return {};
  std::size_t produced = 0;
  auto area = cv.convert(text.data(), text.size() * sizeof(wchar_t), text.size() * 4 + 2, produced);
  return allProduced<char16_t>(area, produced);
}

std::u16string utf8ToUtf16(const std::string& text) {
  Converter cv("UTF-16LE", "UTF-8");
  if (!cv.valid()) return {};
  std::size_t produced = 0;
  auto area = cv.convert(text.data(), text.size(), text.size() * 2 + 2, produced);
  return allProduced<char16_t>(area, produced);
}

std::wstring utf8ToUtf32(const std::string& text) {
  Converter cv("UTF-32LE", "UTF-8");
  if (!cv.valid()) return {};
  std::size_t produced = 0;
  auto area = cv.convert(text.c_str(), text.size() + 1, text.size() * 4 + 4, produced);
  return upToZero<wchar_t>(area, produced);
}

}  // namespace com_tobrant
