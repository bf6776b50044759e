/*
 * Builds the XML request envelope, either plain or as a form field, and picks values out of parsed
 * replies. Both builders XML-escape the moniker, method and type but take the body as finished
 * markup. The readers pass null along: childPath gives null at the first missing step and textOf
 * turns null into an empty string, so a lookup in an incomplete reply needs no checks of its own.
 * checkZnlReply returns a pointer into the caller's document, which must outlive it.
 */
#include "cloud/detail/znl.h"

#include "cloud/errors.h"
#include "platform/url.h"

namespace halvio::cloud_detail {

std::string requestEnvelope(const std::string& moniker, const std::string& method, const std::string& type,
                            const std::string& body) {
  std::string out = "<request ";
  if (!moniker.empty()) out += "moniker=\"" + xmlEscape(moniker) + "\" ";
  if (!method.empty()) out += "method=\"" + xmlEscape(method) + "\"";
  return out + "><body type=\"" + xmlEscape(type) + "\">" + body + "</body></request>";
}

// body is expected as plain markup, because it is URL-encoded here; a body encoded beforehand
// would be encoded twice.
std::string requestForm(const std::string& moniker, const std::string& method, const std::string& type,
                        const std::string& body) {
  std::string out = "request=" + Url::encode("<request ");
  if (!moniker.empty()) out += Url::encode("moniker=\"" + xmlEscape(moniker)) + "\" ";
  if (!method.empty()) out += Url::encode("method=\"" + xmlEscape(method) + "\"");
  out += Url::encode("><body type=\"") + xmlEscape(type) + Url::encode("\">");
  return out + Url::encode(body) + Url::encode("</body></request>");
}

// An empty list of names gives null, not the starting node.
const TiXmlElement* childPath(const TiXmlNode* node, std::initializer_list<const char*> names) {
  const TiXmlElement* element = nullptr;
  for (const char* name : names) {
    if (!node) return nullptr;
    element = node->FirstChildElement(name);
    node = element;
  }
  return element;
}

std::string textOf(const TiXmlElement* element) {
  // GetText is also null when the element's first child is not text, so such an element reads as
  // empty.
  const char* text = element ? element->GetText() : nullptr;
  return text ? text : "";
}

std::string textAt(const TiXmlNode* node, std::initializer_list<const char*> names) {
  return textOf(childPath(node, names));
}

}  // namespace halvio::cloud_detail

TiXmlElement* checkZnlReply(TiXmlDocument& doc) {
  // TinyXML does not resolve namespaces: the xs: prefix is matched as literal text, and a reply
  // using another prefix for the same namespace gives null.
  TiXmlElement* znl = doc.FirstChildElement("xs:znl");
  TiXmlElement* transaction = znl ? znl->FirstChildElement("xs:transaction") : nullptr;
  TiXmlElement* response = transaction ? transaction->FirstChildElement("xs:response") : nullptr;
  if (!response) return nullptr;
  // The error is looked for before the result, so a reply holding both throws. Without an error
  // cause the exception carries an empty text.
  if (TiXmlElement* error = response->FirstChildElement("xs:error"))
    throw znl_error(halvio::cloud_detail::textAt(error, {"xs:error-cause"}));
  TiXmlElement* result = response->FirstChildElement("xs:result");
  return result ? result->FirstChildElement("xs:get-s") : nullptr;
}
