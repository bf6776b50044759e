// Feeds texts that end inside a multi-byte UTF-8 sequence (TinyXML reads past
// the end of its buffer on them) through halvio::parseXml. Run under valgrind
// by CTest: built without sanitizers, each text in a heap block of exactly its
// size, so a read past the end is reported. Exits 1 when a text is accepted.
#include <cstdio>
#include <string>

#include "platform/xml_parse.h"

int main() {
  const std::string cuts[] = {"\xF0", "\xF0\x9F", "\xF0\x9F\x98", "\xE2", "\xE2\x82", "\xC3"};
  const std::string heads[] = {"<a>", "<a b=\"", "<a><![CDATA[", "<a><!--", "<a>&#x"};
  int accepted = 0;
  for (bool condense : {false, true}) {
    TiXmlBase::SetCondenseWhiteSpace(condense);
    for (const std::string& head : heads) {
      for (const std::string& cut : cuts) {
        // Longer than the short-string buffer and copied once more: the text
        // lives in a heap block of exactly its size and the closing NUL.
        const std::string joined = head + std::string(20, 'x') + cut;
        const std::string text(joined.data(), joined.size());
        TiXmlDocument doc;
        if (halvio::parseXml(text, doc)) {
          std::printf("accepted: %s\n", text.c_str());
          ++accepted;
        }
      }
    }
  }
  std::printf("%d texts accepted\n", accepted);
  return accepted == 0 ? 0 : 1;
}
