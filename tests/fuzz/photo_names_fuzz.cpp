// The names of photos, which come from the files of the Pictures folder, and
// of leftovers, which come from the device's listing: which names the library
// takes and the device stores, the numbered and temporary names of a photo
// shortened to the device's 255 bytes (never inside a UTF-8 character), and
// whether a listed name is a temporary name of a photo; the names a replace
// moves a file aside to or passes a file through, never a temporary name of
// any photo. Input: a photo name; its first '/' (a byte no file name holds)
// splits off a listed name.
#include <string>

#include "backup/photo_names.h"
#include "platform/photo_file_rules.h"
#include "platform/text_conversions.h"
#include "fuzz/support/fuzz_target.h"

namespace {

using namespace halvio::backup;

// Whether text is whole UTF-8: the conversions stop at the first byte that
// is not, so only whole text comes back the same.
bool isWholeUtf8(const std::string& text) {
  return text.find('\0') == std::string::npos && com_tobrant::utf32ToUtf8(com_tobrant::utf8ToUtf32(text)) == text;
}

void checkNames(const std::string& photo, unsigned n) {
  const bool whole = isWholeUtf8(photo);
  const std::string numbered = numberedName(photo, n);
  HALVIO_FUZZ_CHECK(numbered.size() <= kMaxNameBytes);
  HALVIO_FUZZ_CHECK(!whole || isWholeUtf8(numbered));
  if (n == 0 && photo.size() <= kMaxNameBytes) HALVIO_FUZZ_CHECK(numbered == photo);
  for (unsigned k : {0u, 1u, 37u}) {
    const std::string temporary = temporaryName(photo, n, k);
    HALVIO_FUZZ_CHECK(temporary.size() <= kMaxNameBytes);
    HALVIO_FUZZ_CHECK(!whole || isWholeUtf8(temporary));
    HALVIO_FUZZ_CHECK(isTemporaryName(temporary));
    HALVIO_FUZZ_CHECK(isTemporaryNameOf(temporary, photo));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t slash = input.find('/');
  const std::string photo = input.substr(0, slash);

  // Every name the library takes is stored under one the device can hold;
  // one it can hold already stays as it is.
  const std::string stored = deviceName(photo);
  if (stored.size() <= kMaxNameBytes) HALVIO_FUZZ_CHECK(halvio::isSmbFileName(stored));
  if (halvio::isSmbFileName(photo)) HALVIO_FUZZ_CHECK(stored == photo);
  halvio::hasPhotoOrVideoExtension(photo);

  for (unsigned n : {0u, 1u, 12u, 9999u}) checkNames(photo, n);  // an upload tries n up to 9,999
  for (unsigned k : {0u, 1u, 99u}) {
    const std::string aside = asideName(photo, k);
    const std::string replacing = replacingName(photo, k);
    for (const std::string& name : {aside, replacing}) {
      HALVIO_FUZZ_CHECK(name.size() <= kMaxNameBytes);
      HALVIO_FUZZ_CHECK(!isWholeUtf8(photo) || isWholeUtf8(name));
      HALVIO_FUZZ_CHECK(!isTemporaryName(name));  // no sweep of temporary files meets it
    }
    HALVIO_FUZZ_CHECK(isAsideNameOf(aside, photo) && !isReplacingNameOf(aside, photo));
    HALVIO_FUZZ_CHECK(isReplacingNameOf(replacing, photo) && !isAsideNameOf(replacing, photo));
    // Visible, but for a name that is hidden itself (or one so long that
    // only the end of its extension is left).
    if (photo.size() <= 200) HALVIO_FUZZ_CHECK((replacing[0] == '.') == (photo.empty() || photo[0] == '.'));
  }

  if (slash != std::string::npos) {
    const std::string listed = input.substr(slash + 1);
    if (isTemporaryNameOf(listed, photo)) HALVIO_FUZZ_CHECK(isTemporaryName(listed) && listed.size() <= kMaxNameBytes);
    if (isAsideNameOf(listed, photo) || isReplacingNameOf(listed, photo))
      HALVIO_FUZZ_CHECK(!isTemporaryName(listed) && listed.size() <= kMaxNameBytes);
  }
  return 0;
}
