// The guard in front of TinyXML (platform/xml_parse.h): checkXmlText and
// parseXml on any text. Input: the text itself. Besides sanitizer reports it
// checks that the guard and TinyXML agree: what the guard accepts, TinyXML
// parses into a tree no deeper than the limit; a refused text leaves an empty
// document with its error set; and on texts TinyXML reads without error (and
// that are valid UTF-8 and at most 256 levels deep, so TinyXML can
// be run on them unguarded), the depth the guard measures is the depth of
// TinyXML's tree. Runs on a small stack (support/small_stack.h).
#include <algorithm>
#include <cstddef>
#include <string>

#include <tinyxml.h>

#include "platform/process_init.h"
#include "platform/xml_parse.h"
#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/small_stack.h"

namespace {

// Element levels of the tree under node (the node itself counts when it is an
// element). Only called on trees whose depth the guard has bounded.
std::size_t treeDepth(const TiXmlNode* node) {
  std::size_t deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    deepest = std::max(deepest, treeDepth(child));
  }
  return deepest + (node->ToElement() ? 1 : 0);
}

// Deep enough for any document we read, shallow enough that TinyXML's own
// recursion fits the small stack many times over.
constexpr std::size_t kUnguardedDepth = 256;

void check(const std::string& text) {
  const halvio::XmlRefusal refusal = halvio::checkXmlText(text);
  TiXmlDocument doc;
  std::string why;
  const bool ok = halvio::parseXml(text, doc, &why);
  if (refusal == halvio::XmlRefusal::None) {
    HALVIO_FUZZ_CHECK(treeDepth(&doc) <= halvio::kMaxXmlDepth);
    HALVIO_FUZZ_CHECK(ok == !doc.Error());
  } else {
    HALVIO_FUZZ_CHECK(!ok);
    HALVIO_FUZZ_CHECK(doc.Error());
    HALVIO_FUZZ_CHECK(doc.FirstChild() == nullptr);
    HALVIO_FUZZ_CHECK(!why.empty());
  }

  // Differential: TinyXML alone, where running it unguarded is safe.
  const halvio::XmlRefusal wide = halvio::checkXmlText(text, kUnguardedDepth);
  if (wide == halvio::XmlRefusal::InvalidUtf8 || wide == halvio::XmlRefusal::TooDeep) return;
  TiXmlDocument raw;
  raw.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (raw.Error()) return;
  // TinyXML read the text without error: the guard must not have called it
  // malformed, and must measure the depth TinyXML built.
  HALVIO_FUZZ_CHECK(wide == halvio::XmlRefusal::None);
  const std::size_t depth = treeDepth(&raw);
  HALVIO_FUZZ_CHECK(halvio::checkXmlText(text, depth) == halvio::XmlRefusal::None);
  if (depth > 0) HALVIO_FUZZ_CHECK(halvio::checkXmlText(text, depth - 1) == halvio::XmlRefusal::TooDeep);
  HALVIO_FUZZ_CHECK(ok == (depth <= halvio::kMaxXmlDepth));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvio::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  halvio::fuzz::runOnSmallStack([&] { check(text); });
  return 0;
}
