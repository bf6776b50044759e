// Text from peers between UTF-8, UTF-16LE (SMB names, NTLM, srvsvc) and wide
// text (credentials, paths): any bytes in each form, and back. A conversion
// of UTF-8 or wide text stops at the first invalid sequence, so the way back
// gives a prefix of the input; UTF-16 (the names of SMB replies, lone
// surrogates included) converts whole and comes back unit for unit. Input:
// the bytes, read as each of the three forms.
#include <cstring>
#include <string>

#include "platform/text_conversions.h"
#include "fuzz/support/fuzz_target.h"

using namespace com_tobrant;

namespace {

template <class S>
bool isPrefix(const S& prefix, const S& text) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <class S>
S upToZero(const S& text) {
  return text.substr(0, text.find(typename S::value_type()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string utf8(reinterpret_cast<const char*>(data), size);
  std::u16string utf16(size / 2, u'\0');
  if (!utf16.empty()) std::memcpy(&utf16[0], data, utf16.size() * 2);
  std::wstring wide(size / 4, L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data, wide.size() * 4);

  // From UTF-8 and back.
  const std::u16string asUtf16 = utf8ToUtf16(utf8);
  HALVIO_FUZZ_CHECK(isPrefix(upToZero(utf16ToUtf8(asUtf16)), upToZero(utf8)));
  const std::wstring asWide = utf8ToUtf32(utf8);
  HALVIO_FUZZ_CHECK(isPrefix(utf32ToUtf8(asWide), upToZero(utf8)));
  HALVIO_FUZZ_CHECK(isPrefix(upToZero(utf32ToUtf16(asWide)), upToZero(asUtf16)));

  // From UTF-16 (SMB names): nothing lost, every unit comes back, so two
  // names never share a UTF-8 form.
  const std::string fromUtf16 = utf16ToUtf8(utf16);
  HALVIO_FUZZ_CHECK(utf8ToUtf16(fromUtf16) == upToZero(utf16));
  HALVIO_FUZZ_CHECK(utf32ToUtf16(utf8ToUtf32(fromUtf16)) == upToZero(utf16));

  // The same bytes as a listing decodes its names: zero units kept.
  Utf16Decoder decoder;
  const std::string decoded = decoder.decode(data, size);
  HALVIO_FUZZ_CHECK(upToZero(decoded) == fromUtf16);
  HALVIO_FUZZ_CHECK(utf8ToUtf16(decoded) == utf16);

  // From wide text.
  const std::string fromWide = utf32ToUtf8(wide);
  HALVIO_FUZZ_CHECK(isPrefix(utf8ToUtf32(fromWide), upToZero(wide)));
  HALVIO_FUZZ_CHECK(isPrefix(utf32ToUtf16(upToZero(wide)), utf32ToUtf16(wide)));
  return 0;
}
