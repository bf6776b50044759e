#pragma once

#include <string>
#include <vector>

namespace halvio::test {

// A name a device may list, as halvio-core prints it (printableName, and a
// listing entry when it holds no blank) and as the application shows it
// (shownName): one table of what is never shown raw, the same in both.
struct OddName {
  std::string name;
  std::string printed;
  std::string shown;
};

// Names that hide a character, turn the text around them, pass for another
// name or are no UTF-8 at all (a lone UTF-16 surrogate, as a device decodes
// one, in its three-byte form), each with a distinct printed form.
inline const std::vector<OddName>& oddNames() {
  static const std::vector<OddName> names{
      {"mid\xED\xB0\x80"
       "dle.txt",
       "mid%ED%B0%80dle.txt", "mid%ED%B0%80dle.txt"},  // a lone low surrogate
      {"\xED\xA0\x80start.txt", "%ED%A0%80start.txt", "%ED%A0%80start.txt"},  // a lone high one
      {"\xED\xA0\x81other.txt", "%ED%A0%81other.txt", "%ED%A0%81other.txt"},
      {"photo\xE2\x80\xAEgpj.exe", "photo%E2%80%AEgpj.exe", "photo%E2%80%AEgpj.exe"},  // right-to-left override
      {"lrm\xE2\x80\x8E"
       "a\xE2\x81\xA6"
       "b\xE2\x81\xA9.txt",
       "lrm%E2%80%8Ea%E2%81%A6b%E2%81%A9.txt", "lrm%E2%80%8Ea%E2%81%A6b%E2%81%A9.txt"},
      {"plan\xE2\x80\x8B.txt", "plan%E2%80%8B.txt", "plan%E2%80%8B.txt"},  // zero-width space
      {"zwj\xE2\x80\x8D"
       "x\xE2\x81\xA0.txt",
       "zwj%E2%80%8Dx%E2%81%A0.txt", "zwj%E2%80%8Dx%E2%81%A0.txt"},
      {"\xEF\xBB\xBF"
       "bom.txt",
       "%EF%BB%BFbom.txt", "%EF%BB%BFbom.txt"},
      {"soft\xC2\xAD"
       "hyphen.txt",
       "soft%C2%ADhyphen.txt", "soft%C2%ADhyphen.txt"},
      {"nb\xC2\xA0", "nb%C2%A0", "nb%C2%A0"},  // a no-break space at the end
      {"\xE3\x80\x80ideo.txt", "%E3%80%80ideo.txt", "%E3%80%80ideo.txt"},
      {"a \xC2\xA0"
       "b.txt",
       "a %C2%A0b.txt", "a %C2%A0b.txt"},  // beside a blank
      {"two\xE2\x80\x83\xE2\x80\x83"
       "em.txt",
       "two%E2%80%83%E2%80%83em.txt", "two%E2%80%83%E2%80%83em.txt"},  // a run
      {"a\xC2\xA0"
       "b.txt",
       "a\xC2\xA0"
       "b.txt",
       "a\xC2\xA0"
       "b.txt"},  // one inside a name reads as a space
      {"plan.txt", "plan.txt", "plan.txt"},
      {"r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\xB7.jpg",
       "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\xB7.jpg"},
      {"cr%0DFAKE.txt", "cr%250DFAKE.txt", "cr%250DFAKE.txt"},
      {"50% off.txt", "50%25 off.txt", "50% off.txt"},
  };
  return names;
}

}  // namespace halvio::test
