#pragma once

#include "platform/xml_escape.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <tinyxml.h>

namespace halvio::cloud_detail {

using halvio::xmlEscape;

// The request envelope "<request moniker=.. method=..><body type=..>B</body></request>"
// (moniker and method left out when empty; moniker, method and type escaped
// here, body inserted as the caller built it, its values already escaped).
std::string requestEnvelope(const std::string& moniker, const std::string& method, const std::string& type,
                            const std::string& body);

// "request=" + the envelope percent-encoded piece by piece; the quote and blank
// that close the moniker attribute and the body type travel unencoded.
std::string requestForm(const std::string& moniker, const std::string& method, const std::string& type,
                        const std::string& body);

// The first element reached from node through the named children, or null.
const TiXmlElement* childPath(const TiXmlNode* node, std::initializer_list<const char*> names);
// The element's text, empty when it is null or has none.
std::string textOf(const TiXmlElement* element);
std::string textAt(const TiXmlNode* node, std::initializer_list<const char*> names);

}  // namespace halvio::cloud_detail

// The result element ("xs:get-s") of a reply document, or null when it has
// none. Throws znl_error with the "xs:error-cause" text for an error reply.
TiXmlElement* checkZnlReply(TiXmlDocument& doc);

// Appends to addresses the "ip" of every entry of the result's collection whose
// "state" is missing or not "down", in document order, duplicates included.
// A null result adds nothing.
void collectLinkAddresses(const TiXmlElement* result, const char* collection, const char* entry,
                          std::vector<std::string>& addresses);
