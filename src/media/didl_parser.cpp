/*
 * Turns a Browse reply into objects in two parses: browseResultText walks the SOAP envelope and
 * hands out the text of Result, which appendDidlObjects or updateFromDidl then parses as a
 * document of its own. Each function keeps its TiXmlDocument local, and that document owns the
 * nodes, so no element pointer may outlive the call. Text that does not parse is logged and
 * reported as false.
 */
#include "media/didl_parser.h"

#include <tinyxml.h>

#include <cstring>
#include <memory>

#include "platform/log.h"
#include "platform/xml_parse.h"

namespace UPnP {
namespace {

// Parses text as UTF-8 XML through the guarded reader (invalid UTF-8 and deep
// nesting are refused). The reader stops at a NUL byte, so a body with one is
// read up to it and then judged like any other document.
bool parseDocument(const std::string& text, TiXmlDocument& doc, std::string& why) {
  if (!halvio::parseXml(text, doc, &why)) return false;
  // The callers use RootElement() unchecked, so a document without one has to fail here.
  if (doc.RootElement() != nullptr) return true;
  why = "no root element";
  return false;
}

const TiXmlElement* child(const TiXmlElement* parent, const char* name) {
  // Passing null through lets lookups be chained: one missing level makes the whole path null.
  return parent ? parent->FirstChildElement(name) : nullptr;
}

}  // namespace

bool browseResultText(const std::string& soapBody, std::string& didl) {
  TiXmlDocument doc;
  std::string why;
  if (!parseDocument(soapBody, doc, why)) {
    HALVIO_LOG("Media server: Browse reply is not XML (" << halvio::quotedForLog(why) << ")");
    return false;
  }
  const TiXmlElement* envelope = doc.RootElement();
  // Names are compared with their prefix as written, so "soap:Envelope" ends as a reply without a
  // Result.
  if (std::strcmp(envelope->Value(), "s:Envelope") != 0) envelope = nullptr;
  const TiXmlElement* result = child(child(child(envelope, "s:Body"), "u:BrowseResponse"), "Result");
  if (!result) {
    HALVIO_LOG("Media server: Browse reply without a Result");
    return false;
  }
  const char* text = result->GetText();
  // GetText() gives null when the element has no leading text; assigning that to a std::string
  // would be undefined.
  didl = text ? text : "";
  return true;
}

bool appendDidlObjects(const std::string& didl, ItemList& list) {
  TiXmlDocument doc;
  std::string why;
  if (!parseDocument(didl, doc, why)) {
    HALVIO_LOG("Media server: Browse Result is not a DIDL-Lite document (" << halvio::quotedForLog(why)
                                                                           << ")");
    return false;
  }
  for (const TiXmlElement* element = doc.RootElement()->FirstChildElement(); element;
       element = element->NextSiblingElement()) {
    const char* name = element->Value();
    if (std::strcmp(name, "container") == 0) {
      // The object is complete before the list grows, so a throwing constructor adds nothing for
      // this element.
      list.push_back(std::make_unique<Container>(*element));
    } else if (std::strcmp(name, "item") == 0) {
      list.push_back(std::make_unique<Item>(*element));
    }
  }
  return true;
}

bool updateFromDidl(const std::string& didl, Item& object) {
  TiXmlDocument doc;
  std::string why;
  if (!parseDocument(didl, doc, why)) {
    HALVIO_LOG("Media server: Browse Result is not a DIDL-Lite document (" << halvio::quotedForLog(why)
                                                                           << ")");
    return false;
  }
  for (const TiXmlElement* element = doc.RootElement()->FirstChildElement(); element;
       element = element->NextSiblingElement()) {
    // Should the cast fail despite isContainer(), the pointer is null and the Item parse below is
    // used.
    auto* container = object.isContainer() ? dynamic_cast<Container*>(&object) : nullptr;
    if (container) {
      container->parse(*element);
    } else {
      object.parse(*element);
    }
  }
  return true;
}

}  // namespace UPnP
