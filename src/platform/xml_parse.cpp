#include "platform/xml_parse.h"

#include <memory>
#include <set>

namespace halvio {
namespace {

constexpr TiXmlEncoding kUtf8 = TIXML_ENCODING_UTF8;

// True when the whole text is UTF-8 as RFC 3629 defines it: shortest forms
// only, no surrogates, nothing above U+10FFFF, no sequence cut short.
bool validUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte without a lead, C0/C1 overlong, F5..FF
    }
    if (n - i < length || s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += length;
  }
  return true;
}

// Walks a text the way TinyXML 2.6.2 parses it and measures how deep its
// elements nest, without building the tree. Everything that does not recurse
// is TinyXML's own code (Identify; the Parse of attributes, text, CDATA,
// comments, declarations and unknown nodes; names, white space), so where a
// node ends is decided exactly as TinyXML decides it, entities and quotes
// included. Only the recursive part, TiXmlElement::Parse with its ReadValue,
// is repeated here step by step (a repeated attribute name fails there too),
// and it stops one level past the limit.
// Valid UTF-8 only: TinyXML's character reader is itself unsafe on anything
// else.
class NestingProbe : public TiXmlElement {
 public:
  explicit NestingProbe(std::size_t limit) : TiXmlElement(""), limit_(limit) {}

  // TiXmlDocument::Parse: node after node until one fails or the text holds
  // no further markup.
  XmlRefusal run(const char* p) {
    p = SkipWhiteSpace(p, kUtf8);
    while (p && *p && refusal_ == XmlRefusal::None) {
      p = node(p, 0);
      p = SkipWhiteSpace(p, kUtf8);
    }
    return refusal_;
  }

 private:
  // The node that starts at p, as a child at depth + 1. Null where TinyXML
  // stops, with the reason in refusal_ when that is an error inside an element.
  const char* node(const char* p, std::size_t depth) {
    std::unique_ptr<TiXmlNode> found(Identify(p, kUtf8));
    if (!found) return nullptr;
    if (found->ToElement()) return element(p, depth + 1);
    return found->Parse(p, nullptr, kUtf8);
  }

  // TiXmlElement::Parse for an element at depth.
  const char* element(const char* p, std::size_t depth) {
    if (depth > limit_) {
      refusal_ = XmlRefusal::TooDeep;
      return nullptr;
    }
    p = SkipWhiteSpace(p, kUtf8);
    if (!p || *p != '<') return malformed();
    p = SkipWhiteSpace(p + 1, kUtf8);
    std::string name;
    p = ReadName(p, &name, kUtf8);
    if (!p || !*p) return malformed();
    const std::string endTag = "</" + name;
    std::set<std::string> attributes;
    while (p && *p) {
      p = SkipWhiteSpace(p, kUtf8);
      if (!p || !*p) return malformed();
      if (*p == '/') {
        ++p;
        return *p == '>' ? p + 1 : malformed();
      }
      if (*p == '>') {
        p = content(p + 1, depth);
        if (!p || !*p || !StringEqual(p, endTag.c_str(), false, kUtf8)) return malformed();
        p = SkipWhiteSpace(p + endTag.size(), kUtf8);
        return p && *p == '>' ? p + 1 : malformed();
      }
      TiXmlAttribute attribute;
      p = attribute.Parse(p, nullptr, kUtf8);
      if (!p || !*p || !attributes.insert(attribute.NameTStr()).second) return malformed();
    }
    return p;
  }

  // TiXmlElement::ReadValue: text and child nodes up to an end tag.
  const char* content(const char* p, std::size_t depth) {
    const char* withWhiteSpace = p;
    p = SkipWhiteSpace(p, kUtf8);
    while (p && *p) {
      if (*p != '<') {
        TiXmlText text("");
        p = text.Parse(IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, kUtf8);
      } else if (StringEqual(p, "</", false, kUtf8)) {
        return p;
      } else {
        p = node(p, depth);
      }
      withWhiteSpace = p;
      p = SkipWhiteSpace(p, kUtf8);
    }
    return p;
  }

  const char* malformed() {
    if (refusal_ == XmlRefusal::None) refusal_ = XmlRefusal::Malformed;
    return nullptr;
  }

  const std::size_t limit_;
  XmlRefusal refusal_ = XmlRefusal::None;
};

}  // namespace

const char* xmlRefusalText(XmlRefusal refusal) {
  switch (refusal) {
    case XmlRefusal::None:
      return "";
    case XmlRefusal::InvalidUtf8:
      return "invalid UTF-8";
    case XmlRefusal::TooDeep:
      return "elements nested too deeply";
    case XmlRefusal::Malformed:
      return "not well-formed XML";
  }
  return "";
}

XmlRefusal checkXmlText(const std::string& text, std::size_t maxDepth) {
  if (!validUtf8(text)) return XmlRefusal::InvalidUtf8;
  NestingProbe probe(maxDepth);
  return probe.run(text.c_str());
}

bool parseXml(const std::string& text, TiXmlDocument& doc, std::string* why) {
  doc.Clear();
  doc.ClearError();
  const XmlRefusal refusal = checkXmlText(text);
  if (refusal != XmlRefusal::None) {
    doc.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, kUtf8);
    if (why) *why = xmlRefusalText(refusal);
    return false;
  }
  doc.Parse(text.c_str(), nullptr, kUtf8);
  if (doc.Error()) {
    if (why) *why = doc.ErrorDesc();
    return false;
  }
  return true;
}

}  // namespace halvio
