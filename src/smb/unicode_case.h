#pragma once

#include <string>

namespace com_tobrant {

// Unicode's simple upper-case mapping of one UTF-16 code unit, the same in
// every process locale: 'j' -> 'J', U+00FC -> U+00DC, U+00FF -> U+0178,
// U+0131 (dotless i) -> 'I', 'i' -> 'I' (never U+0130). Code units without a
// one-to-one mapping (U+00DF sharp s), surrogates (characters beyond the
// Basic Multilingual Plane) and everything else stay as they are. This is the
// upper-casing both ends of NTLMv2 apply to the account name.
char16_t simpleUpperCase(char16_t unit);
// Each code unit of text mapped as above.
std::u16string simpleUpperCase(std::u16string text);

}  // namespace com_tobrant
