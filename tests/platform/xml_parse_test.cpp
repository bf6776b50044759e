/*
 * Checks that checkXmlText and parseXml refuse text TinyXML should not be given, and let through
 * what it can read. Hand-written tables cover bad UTF-8, nesting at the limit and unclosed markup,
 * each with the expected XmlRefusal. A thread with a small stack then shows that the refusal
 * itself does not recurse deeply. Last, random documents are parsed by TinyXML directly, and
 * treeDepth of the result is the yardstick for the depth the check measures.
 */
#include "platform/xml_parse.h"

#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using halvio::checkXmlText;
using halvio::kMaxXmlDepth;
using halvio::parseXml;
using halvio::XmlRefusal;
using namespace std::string_literals;

// depth copies of open, the innermost body, then depth copies of close.
std::string nested(std::size_t depth, const std::string& open = "<a>", const std::string& close = "</a>",
                   const std::string& body = "x") {
  std::string text;
  // Sized for the largest use: 1,000,000 levels of "<a>" and "</a>" with the body "x" take 7 *
  // 1,000,000 + 1 bytes, so the appends below do not regrow the string.
  text.reserve(depth * (open.size() + close.size()) + body.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += body;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Counts elements along the deepest path. The document node, text and comments add nothing, so
// "<a><b/>x</a>" gives 2 and an empty document 0. It recurses once per level, so pass it only
// trees whose depth is bounded.
int treeDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
    deepest = std::max(deepest, treeDepth(child));
  return deepest + (node->ToElement() ? 1 : 0);
}

TEST(XmlParse, RefusesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The s suffix keeps the bytes after an embedded NUL. As a plain literal, the "bad byte after a
  // NUL" text would end at the NUL and be valid.
  const Case cases[] = {
      {"4-byte sequence cut at the end (the reader overran on it)", "<a>\xF0"s, false},
      {"3-byte sequence cut at the end", "<a>\xE2\x82"s, false},
      {"2-byte sequence cut at the end", "<a>\xC3"s, false},
      {"cut after a whole document", "<a>x</a>\xF0\x9F\x98"s, false},
      {"cut inside an attribute value", "<a b=\"\xF0\x9F\">x</a>"s, false},
      {"lead byte followed by markup", "<a>\xC3</a>"s, false},
      {"overlong slash, 2 bytes", "<a>\xC0\xAF</a>"s, false},
      {"overlong C1", "<a>\xC1\xBF</a>"s, false},
      {"overlong slash, 3 bytes", "<a>\xE0\x80\xAF</a>"s, false},
      {"overlong slash, 4 bytes", "<a>\xF0\x80\x80\xAF</a>"s, false},
      {"high surrogate", "<a>\xED\xA0\x80</a>"s, false},
      {"low surrogate", "<a>\xED\xBF\xBF</a>"s, false},
      {"stray continuation byte", "<a>\x80</a>"s, false},
      {"continuation byte in a name", "<a\xBF>x</a\xBF>"s, false},
      {"above U+10FFFF", "<a>\xF4\x90\x80\x80</a>"s, false},
      {"F5 lead byte", "<a>\xF5\x80\x80\x80</a>"s, false},
      {"FF byte", "<a>\xFF</a>"s, false},
      {"bad byte after a NUL", "<a>x</a>\0\xFF"s, false},
      {"ASCII", "<a b='c'>x</a>", true},
      {"2, 3 and 4 bytes", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>"s, true},
      {"last before the surrogates and first after", "<a>\xED\x9F\xBF\xEE\x80\x80</a>"s, true},
      {"highest code point", "<a>\xF4\x8F\xBF\xBF</a>"s, true},
      {"noncharacter U+FFFF", "<a>\xEF\xBF\xBF</a>"s, true},
      {"byte order mark first", "\xEF\xBB\xBF<a>x</a>"s, true},
      {"non-ASCII names and attribute", "<\xC3\xA9t\xC3\xA9 \xE2\x82\xAC='\xF0\x9F\x98\x80'/>"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid ? XmlRefusal::None : XmlRefusal::InvalidUtf8, checkXmlText(c.text));
    TiXmlDocument doc;
    // The document starts with a tree of its own, so a refusal that left old nodes behind, or a
    // success that did not replace them, shows up below.
    doc.Parse("<old/>");
    std::string why;
    EXPECT_EQ(c.valid, parseXml(c.text, doc, &why)) << why;
    if (c.valid) {
      ASSERT_NE(nullptr, doc.RootElement());
      EXPECT_STRNE("old", doc.RootElement()->Value());
    } else {
      EXPECT_EQ("invalid UTF-8", why);
      EXPECT_EQ(nullptr, doc.FirstChild());  // nothing of the old or the new text
      EXPECT_TRUE(doc.Error());
    }
  }
}

TEST(XmlParse, KeepsTheTextOfValidUtf8) {
  TiXmlDocument doc;
  ASSERT_TRUE(parseXml("<a t=\"\xE2\x82\xAC\">\xC3\xA9\xF0\x9F\x98\x80</a>", doc));
  EXPECT_STREQ("\xC3\xA9\xF0\x9F\x98\x80", doc.RootElement()->GetText());
  EXPECT_STREQ("\xE2\x82\xAC", doc.RootElement()->Attribute("t"));
}

// Each way TinyXML nests: plain elements, and elements whose closing tags a
// reader that does not read exactly as TinyXML does would think it saw (inside
// a quoted value, a comment, a CDATA section, a declaration's version, or a
// character reference TinyXML skips up to its ';').
TEST(XmlParse, RefusesNestingPastTheLimit) {
  struct Case {
    const char* name;
    std::string open;
    std::string close;
  };
  // A reader that took the inner "</a>" for an end tag would see each level closed before the next
  // opens, and so would never reach the limit.
  const Case cases[] = {
      {"elements", "<a>", "</a>"},
      {"with attributes and blanks", "<a b='1' c=\"2\" >", "</a >"},
      {"end tag inside a quoted value", "<a b=\"></a>\">", "</a>"},
      {"end tag inside a comment", "<a><!--</a>-->", "</a>"},
      {"end tag inside CDATA", "<a><![CDATA[</a>]]>", "</a>"},
      {"end tag inside a declaration", "<a><?xml version=\"></a>\"?>", "</a>"},
      {"end tag skipped by a hexadecimal reference", "<a>&#x</a>x;", "</a>"},
      {"end tag skipped by a decimal reference", "<a>&#</a>#;", "</a>"},
      {"end tag skipped inside a quoted value's reference", "<a b=\"&#x\"></a>x;\">", "</a>"},
      {"unknown nodes between", "<a><!DOCTYPE x><?pi?>", "</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: kMaxXmlDepth levels pass and one more is refused. The body "x" is
    // text and adds no level.
    for (std::size_t depth : {kMaxXmlDepth - 1, kMaxXmlDepth, kMaxXmlDepth + 1}) {
      SCOPED_TRACE(depth);
      const std::string text = nested(depth, c.open, c.close);
      TiXmlDocument doc;
      std::string why;
      const bool accepted = depth <= kMaxXmlDepth;
      EXPECT_EQ(accepted ? XmlRefusal::None : XmlRefusal::TooDeep, checkXmlText(text));
      EXPECT_EQ(accepted, parseXml(text, doc, &why)) << why;
      if (accepted) {
        // Confirms the table itself: TinyXML built one level per copy of open, so the hidden end
        // tags closed nothing.
        EXPECT_EQ(static_cast<int>(depth), treeDepth(&doc));
      } else {
        EXPECT_EQ("elements nested too deeply", why);
      }
    }
  }
}

TEST(XmlParse, CountsOnlyWhatNests) {
  // 20,000 elements, yet never more than two deep: a counter that missed an end tag or a
  // self-closed element would run past the limit.
  const std::string siblings = "<r>" + [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "<a>x</a><b/>";
    return s;
  }() + "</r>";
  EXPECT_EQ(XmlRefusal::None, checkXmlText(siblings));
  // Self-closed elements, end tags with blanks and text between keep the depth.
  EXPECT_EQ(XmlRefusal::None, checkXmlText(nested(kMaxXmlDepth - 1, "<a><b/> t ", "</a >\n", "<c/>")));
  // The body "<c/>" is a level too: kMaxXmlDepth - 1 wrappers plus it just fit above, while
  // kMaxXmlDepth wrappers make one too many here.
  EXPECT_EQ(XmlRefusal::TooDeep, checkXmlText(nested(kMaxXmlDepth, "<a><b/> t ", "</a >\n", "<c/>")));
  // The second argument replaces the default limit: three levels pass at 3 and are refused at 2.
  EXPECT_EQ(XmlRefusal::None, checkXmlText(nested(3, "<a>", "</a>"), 3));
  EXPECT_EQ(XmlRefusal::TooDeep, checkXmlText(nested(3, "<a>", "</a>"), 2));
}

TEST(XmlParse, RefusesWhatTinyXmlWouldFailInsideAnElement) {
  const std::pair<const char*, XmlRefusal> cases[] = {
      {"<a><b></a>", XmlRefusal::Malformed},
      {"<a>", XmlRefusal::Malformed},
      {"<a b>x</a>", XmlRefusal::Malformed},
      {"<a><!-- open", XmlRefusal::Malformed},
      {"<a>x</ab>", XmlRefusal::Malformed},
      {"<a/>trailing text", XmlRefusal::None},  // TinyXML stops after the root, without error
      {"<a/><b/>", XmlRefusal::None},
      {"", XmlRefusal::None},                  // TinyXML says "empty document" itself
      {"not xml", XmlRefusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, checkXmlText(c.first));
    TiXmlDocument doc;
    doc.Parse(c.first, nullptr, TIXML_ENCODING_UTF8);
    // Holds in one direction only: Malformed must mean a TinyXML error, but None does not promise
    // success, as the empty text shows.
    if (c.second == XmlRefusal::Malformed) {
      EXPECT_TRUE(doc.Error());
    }
  }
}

// Before the check, 45,000 levels crashed an 8 MiB stack and 5,000 a 1 MiB
// one: both are refused at once and the refusal needs little stack itself.
TEST(XmlParse, DeepNestingIsRefusedOnASmallStack) {
  struct Job {
    std::size_t depth = 0;
    // Starts as true so that a thread that never stored its result fails the test.
    bool parsed = true;
    std::string why;
  };
  for (std::size_t depth : {5000u, 45000u, 1000000u}) {
    SCOPED_TRACE(depth);
    Job job;
    job.depth = depth;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1024 * 1024);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(
                     &thread, &attributes,
                     [](void* arg) -> void* {
                       Job& j = *static_cast<Job*>(arg);
                       TiXmlDocument doc;
                       j.parsed = parseXml(nested(j.depth), doc, &j.why);
                       return nullptr;
                     },
                     &job));
    // The thread writes into job, a local of this loop, so it must have ended before job is read
    // or goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_FALSE(job.parsed);
    EXPECT_EQ("elements nested too deeply", job.why);
  }
}

// The check against TinyXML itself on many small random documents built from
// the pieces where readers differ (references, quotes, comments, CDATA,
// declarations, unknown nodes, white space, byte order marks): it measures the
// same nesting depth as the tree TinyXML builds (also from a text it fails on:
// TinyXML keeps the nodes it made), and it refuses nothing TinyXML reads
// without error.
TEST(XmlParse, MeasuresTheDepthTinyXmlBuilds) {
  const std::vector<std::string> pieces = {
      "<a>", "<a>", "<b>", "<a x='1'>", "<b y=\"2\" z='3'>", "</a>", "</a>", "</b>", "</a >", "<c/>", "<c />",
      "text", " ", "\n\t", "&amp;", "&lt;", "&#x", "&#", "x;", "#;", ";", "41", "<!--", "-->", "<![CDATA[", "]]>",
      "<?xml", "<?XML", " version=", " encoding=", "\"", "'", ">", "<", "/>", "/", "=", "<!DOCTYPE d>", "<?pi ",
      "?>", "\xEF\xBB\xBF", "\xC3\xA9", "<\xC3\xA9>", "</\xC3\xA9>", "<_u>", "</_u>", "&", "<a b=", "< a>", "</",
  };
  // The fixed seed, used with plain remainders, gives the same documents on each run, so a failure
  // can be repeated.
  std::mt19937 random(20240514);
  for (bool condense : {false, true}) {
    // The white space setting is global to TinyXML; it is put back after the rounds so that other
    // tests do not inherit it.
    const bool before = TiXmlBase::IsWhiteSpaceCondensed();
    TiXmlBase::SetCondenseWhiteSpace(condense);
    for (int round = 0; round < 20000; ++round) {
      // Odd rounds open a root and every third closes one, so round 3 has both, round 1 an
      // unclosed root and round 2 neither.
      std::string text = round % 2 ? "<r>" : "";
      const std::size_t count = 1 + random() % 40;
      for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
      if (round % 3 == 0) text += "</r>";
      TiXmlDocument doc;
      // Parsed without parseXml, so that refused texts give a tree too. No piece holds more than
      // one "<", so 40 pieces and "<r>" nest at most 41 deep.
      doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
      const std::size_t depth = static_cast<std::size_t>(treeDepth(&doc));
      // The two limits pin the measure from both sides: for a tree of depth 2, limit 2 must not
      // give TooDeep and limit 1 must.
      const XmlRefusal atDepth = checkXmlText(text, depth);
      if (!doc.Error()) {
        EXPECT_EQ(XmlRefusal::None, checkXmlText(text)) << text;
      }
      EXPECT_NE(XmlRefusal::TooDeep, atDepth) << text << " (depth " << depth << ")";
      // At depth 0 the unsigned depth - 1 would wrap round to the largest value and limit nothing.
      if (depth > 0) {
        EXPECT_EQ(XmlRefusal::TooDeep, checkXmlText(text, depth - 1)) << text << " (depth " << depth << ")";
      }
      // One failing text is enough to print. Leaving by break, not return, still restores the
      // white space setting below.
      if (::testing::Test::HasFailure()) break;
    }
    TiXmlBase::SetCondenseWhiteSpace(before);
  }
}

}  // namespace
