#pragma once
// The one way XML text from outside (replies of the cloud service, of devices,
// of media servers) reaches TinyXML. TinyXML 2.6.2 trusts its input in two
// ways that a peer can abuse: it copies a multi-byte UTF-8 sequence by the
// length its lead byte announces, so a text that ends inside one makes it read
// past the end of the buffer; and it recurses once per element level, so a
// reply of a few thousand nested elements overflows a thread's stack. The
// check here refuses both before TinyXML sees the text.
//
//   TiXmlDocument doc;
//   std::string why;
//   if (!halvio::parseXml(body, doc, &why)) HALVIO_LOG("reply is not XML: " << why);

#include <cstddef>
#include <string>

#include <tinyxml.h>

namespace halvio {

// How deep elements may nest (the root element is at depth 1). The documents
// we read nest about ten levels; TinyXML needs a few hundred bytes of stack
// per level, so this stays far from any thread's stack size.
constexpr std::size_t kMaxXmlDepth = 64;

enum class XmlRefusal {
  None,         // the text may be handed to TinyXML
  InvalidUtf8,  // a truncated or overlong sequence, a surrogate, a stray continuation
                // byte or a code point above U+10FFFF
  TooDeep,      // elements nested deeper than the limit
  Malformed,    // TinyXML would stop with an error inside an element
};

// A short English text for logs and error messages ("invalid UTF-8", ...).
const char* xmlRefusalText(XmlRefusal refusal);

// Checks the whole text (NUL bytes included) as UTF-8, then walks it the way
// TinyXML reads it, up to the first NUL, measuring how deep its elements nest.
// Safe on any text; its own recursion stops at maxDepth + 1 levels.
XmlRefusal checkXmlText(const std::string& text, std::size_t maxDepth = kMaxXmlDepth);

// Clears doc and, when checkXmlText accepts the text, parses it as UTF-8 (up to
// its first NUL, as TinyXML reads). True when the text was accepted and TinyXML
// reported no error. A refused text leaves doc without nodes and with Error()
// set; a text TinyXML fails on leaves what TinyXML made of it. The reason goes
// to *why when given. Any thread, once the process has set TinyXML's
// white-space switch.
bool parseXml(const std::string& text, TiXmlDocument& doc, std::string* why = nullptr);

}  // namespace halvio
