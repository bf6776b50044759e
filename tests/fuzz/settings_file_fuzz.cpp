// The application's settings file (DATA/config/halvio.conf, which any program
// of the user may have written), as halvio-core reads it for the cache's
// limit. Input: the file's bytes.
#include <sstream>
#include <string>

#include "fuzz/support/fuzz_target.h"
#include "platform/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream values(text);
  const std::optional<std::string> value = halvio::readSettingsValue(values, halvio::kCacheSizeSetting);
  if (value) {
    // One line's value, without the blanks around it.
    HALVIO_FUZZ_CHECK(value->find('\n') == std::string::npos);
    if (!value->empty()) {
      HALVIO_FUZZ_CHECK(value->front() != ' ' && value->front() != '\t');
      HALVIO_FUZZ_CHECK(value->back() != ' ' && value->back() != '\t' && value->back() != '\r');
    }
  }
  std::istringstream again(text);
  const long long megabytes = halvio::cacheSizeSetting(again);
  // A limit is always a whole number of megabytes the byte count can hold:
  // the value itself when it is one, else the default.
  HALVIO_FUZZ_CHECK(megabytes > 0 && megabytes < 1000000000000LL);
  if (megabytes != halvio::kDefaultCacheMegabytes) HALVIO_FUZZ_CHECK(value && std::stoll(*value) == megabytes);
  HALVIO_FUZZ_CHECK(halvio::cacheLimitBytes(megabytes) / halvio::kCacheMegabyte == static_cast<unsigned long long>(megabytes));
  return 0;
}
