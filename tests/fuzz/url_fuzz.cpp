// URLs as peers and users hand them in (smb URLs of listings and devices,
// media resource URLs, cloud addresses): taken apart, put together again and
// taken apart once more; percent-encoding both ways. Input: the URL text.
#include <string>

#include "platform/url.h"
#include "fuzz/support/fuzz_target.h"

namespace {

std::string withoutLeadingSlashes(const std::string& path) {
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  HALVIO_FUZZ_CHECK(Url::decode(Url::encode(text)) == text);
  const std::string encoded = Url::encodePath(text);
  HALVIO_FUZZ_CHECK(Url::decode(encoded) == (text.empty() || text[0] != '/' ? text : "/" + withoutLeadingSlashes(text)));
  std::string appended = "smb://h/s";
  Url::appendSegment(appended, text);
  HALVIO_FUZZ_CHECK(appended.find('/', 10) == std::string::npos);

  std::string scheme, user, password, host, port, path;
  Url::parse(text, scheme, user, password, host, port, path);
  // The parts go back together into a URL with the same parts (a password
  // without a user is dropped, a path loses its leading slashes, and an
  // '@' in host or port behind an empty user is beyond the format).
  if (host.find('@') != std::string::npos || port.find('@') != std::string::npos) return 0;
  const std::string again = Url::compose(scheme, user, password, host, port, path);
  std::string scheme2, user2, password2, host2, port2, path2;
  Url::parse(again, scheme2, user2, password2, host2, port2, path2);
  HALVIO_FUZZ_CHECK(scheme2 == scheme);
  HALVIO_FUZZ_CHECK(user2 == user);
  HALVIO_FUZZ_CHECK(user.empty() || password2 == password);
  HALVIO_FUZZ_CHECK(host2 == host);
  HALVIO_FUZZ_CHECK(port2 == port);
  HALVIO_FUZZ_CHECK(path2 == withoutLeadingSlashes(path));
  return 0;
}
