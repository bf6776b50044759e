#include "platform/base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace halvio {

std::string encodeBase64(std::string_view bytes) {
  // Six bits at a time out of the bytes, each turned into its character; the
  // last group's missing bits are zero. Padding is ours to add. Written
  // straight into the reserved result: callers encoding credentials wipe it,
  // and no other copy of the text is made.
  using Encoder = boost::archive::iterators::base64_from_binary<
      boost::archive::iterators::transform_width<std::string_view::const_iterator, 6, 8>>;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (Encoder it(bytes.begin()), end(bytes.end()); it != end; ++it) out.push_back(*it);
  out.append((3 - bytes.size() % 3) % 3, '=');
  return out;
}

}  // namespace halvio
