#pragma once

// Reading a ContentDirectory Browse reply: the SOAP envelope first, then the
// DIDL-Lite document its "Result" element carries as escaped text. Both go
// through halvio::parseXml, so a text that is not valid UTF-8 or nests deeper
// than its limit counts as "not XML". Pure functions of their input; safe on
// any thread once the process has set the XML reader's white-space switch
// (halvio::initProcess).

#include <string>

#include "media/upnp_object.h"

namespace UPnP {

// The text of "s:Envelope"/"s:Body"/"u:BrowseResponse"/"Result" of a reply
// body (the XML reader has undone its escaping). False, with a log line, when
// the body is not XML or lacks one of these elements; an empty "Result"
// element gives true and an empty text.
bool browseResultText(const std::string& soapBody, std::string& didl);

// Appends one new Container per "container" child and one new Item per "item"
// child of the DIDL-Lite root element, in document order; other elements are
// skipped. False, with a log line and nothing appended, when the text is not
// an XML document with a root element. Throws std::runtime_error when an
// object cannot be made (a malformed "size"); the objects appended before it
// stay in the list.
bool appendDidlObjects(const std::string& didl, ItemList& list);

// Updates object from every child element of the DIDL-Lite root in turn (the
// last one wins), with Container::parse when object is a Container of type 1,
// else Item::parse. False, with a log line and object untouched, when the text
// is not an XML document with a root element. Throws as appendDidlObjects.
bool updateFromDidl(const std::string& didl, Item& object);

}  // namespace UPnP
