// A media server's ContentDirectory Browse reply: the SOAP envelope, the
// DIDL-Lite document of its Result, the objects made from it (children and
// an object's own metadata) and the resource URLs moved to the device's
// address. Runs on a small stack (support/small_stack.h). Input: one byte
// choosing whether the rest is a whole SOAP body (even) or the DIDL-Lite text
// alone (odd), then that text.
#include <stdexcept>
#include <string>

#include "cloud/http_client.h"
#include "media/browse_request.h"
#include "media/didl_parser.h"
#include "platform/process_init.h"
#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/small_stack.h"

namespace {

void moveResources(const UPnP::Item& item) {
  for (const UPnP::Resource& resource : item.resources) {
    try {
      const std::string moved = UPnP::replaceHostAddress(resource.url, "192.0.2.7");
      // The request goes to the device, whatever host the server wrote: the
      // HTTP client must see the device's address as the host.
      std::string host, path;
      unsigned port = 0;
      bool tls = false;
      http::splitUrl(moved, host, port, path, tls);
      HALVIO_FUZZ_CHECK(host == "192.0.2.7");
    } catch (const std::runtime_error&) {
    }
  }
}

void browse(const std::string& text, bool soap) {
  std::string didl = text;
  if (soap && !UPnP::browseResultText(text, didl)) return;
  UPnP::ItemList children;
  try {
    UPnP::appendDidlObjects(didl, children);
  } catch (const std::runtime_error&) {
  }
  for (const auto& child : children) {
    HALVIO_FUZZ_CHECK(child);
    moveResources(*child);
  }
  UPnP::Container folder("0");
  try {
    UPnP::updateFromDidl(didl, folder);
  } catch (const std::runtime_error&) {
  }
  moveResources(folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvio::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool soap = (data[0] & 1) == 0;
  halvio::fuzz::runOnSmallStack([&] { browse(text, soap); });
  return 0;
}
