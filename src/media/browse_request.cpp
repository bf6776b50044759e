/*
 * Builds the text of a ContentDirectory Browse request and swaps the host in a media resource URL.
 * Both functions work only on their arguments and return new strings; sending is left to the
 * caller. The URL rewrite first checks the scheme, then isolates the authority, then measures the
 * host within it, and replaces just that span.
 */
#include "media/browse_request.h"

#include <cctype>
#include <stdexcept>

namespace UPnP {

// Service type and action name must stay in step with the namespace and the Browse element that
// browseRequestBody writes.
const char* const kBrowseSoapAction = "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";

std::string browseRequestBody(const std::string& objectId, bool children,
                              std::uint64_t startingIndex, std::uint64_t requestedCount) {
  std::string body;
  body += "<?xml version=\"1.0\"?>\r\n";
  body +=
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n";
  body += "<s:Body>\r\n";
  body += "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n";
  // The object id is the only free text in the body; the other values are constants or decimal
  // digits and need no escaping.
  body += "<ObjectID>" + xmlEscape(objectId) + "</ObjectID>\r\n";
  body += std::string("<BrowseFlag>") + (children ? "BrowseDirectChildren" : "BrowseMetadata") +
          "</BrowseFlag>\r\n";
  body += "<Filter>*</Filter>\r\n";
  body += "<StartingIndex>" + std::to_string(startingIndex) + "</StartingIndex>\r\n";
  body += "<RequestedCount>" + std::to_string(requestedCount) + "</RequestedCount>\r\n";
  body += "<SortCriteria></SortCriteria>\r\n";
  body += "</u:Browse>\r\n";
  body += "</s:Body>\r\n";
  body += "</s:Envelope>";
  return body;
}

std::string replaceHostAddress(const std::string& resourceUrl, const std::string& address) {
  static const std::string kScheme = "http://";
  // Strictly greater, so the bare scheme with nothing after it is refused before any character is
  // compared.
  bool isHttp = resourceUrl.size() > kScheme.size();
  for (std::size_t i = 0; isHttp && i < kScheme.size(); ++i) {
    isHttp = std::tolower(static_cast<unsigned char>(resourceUrl[i])) == kScheme[i];
  }
  if (!isHttp) throw std::runtime_error("Unsupported media resource URL");
  const std::size_t hostBegin = kScheme.size();
  const std::size_t authorityEnd = resourceUrl.find_first_of("/?#", hostBegin);
  // Without a path, query or fragment authorityEnd is npos; the count is then huge and substr
  // stops at the end of the string.
  const std::string authority = resourceUrl.substr(hostBegin, authorityEnd - hostBegin);
  // With user information the first colon could belong to "user:password", and the host would be
  // measured wrongly.
  if (authority.find('@') != std::string::npos) {
    throw std::runtime_error("Unsupported media resource URL");
  }
  std::size_t hostLength;
  // An IPv6 host contains colons itself, so it is measured to its closing bracket: "[::1]:8200"
  // gives 5.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw std::runtime_error("Unsupported media resource URL");
    hostLength = close + 1;
  } else {
    hostLength = authority.find(':');
    if (hostLength == std::string::npos) hostLength = authority.size();
  }
  if (hostLength == 0) throw std::runtime_error("Unsupported media resource URL");
  // Comes after the checks, so an unsupported URL throws even when there is no address to put in.
  if (address.empty()) return resourceUrl;
  std::string out = resourceUrl;
  // For "nas:8200/a" after the scheme, hostLength is 3 and ":8200/a" survives. The address goes in
  // as given, so an IPv6 one must already have its brackets.
  out.replace(hostBegin, hostLength, address);
  return out;
}

}  // namespace UPnP
