#pragma once

#include "platform/xml_escape.h"

// What the media-server client writes: the SOAP body of a ContentDirectory
// Browse and the resource URL rewritten to the device's address. Pure
// functions; safe on any thread.

#include <cstdint>
#include <string>

namespace UPnP {

// The value of the "SOAPACTION" request header of a Browse, quotes included.
extern const char* const kBrowseSoapAction;

// The SOAP 1.1 body of a Browse of objectId: "BrowseDirectChildren" when
// children is true, else "BrowseMetadata"; filter "*", the given starting
// index and requested count (0 asks for every child), empty sort criteria.
// Lines end with CR LF, the last one without. The id is XML-escaped, so an id
// holding '&' or '<' reaches the server as that id and cannot change the
// request.
std::string browseRequestBody(const std::string& objectId, bool children,
                              std::uint64_t startingIndex, std::uint64_t requestedCount);

using halvio::xmlEscape;

// Returns resourceUrl with its host replaced by address, keeping scheme, port,
// path and query byte for byte: the request goes to the device, whatever
// address the media server wrote into its reply. An empty address leaves the
// URL as it is. Throws std::runtime_error for a URL that is not "http://"
// (any case) with a host, or that carries user information.
std::string replaceHostAddress(const std::string& resourceUrl, const std::string& address);

}  // namespace UPnP
