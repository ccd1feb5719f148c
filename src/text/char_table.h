#pragma once
// The built-in table of character pairs: each row names a character of the game's text (a JIS X 0208
// character once the text is in UTF-16) and the Chinese character drawn in its place. Sources are
// distinct, drawn units are distinct, and no unit is both.
#include <vector>

struct CharPair {
    char16_t drawn;   // the unit that is drawn
    char16_t source;  // the unit found in the game's text
};

// 2,999 rows in the order of the built-in list, built during static initialisation; read-only after.
// Empty only if memory ran out while it was built.
extern std::vector<CharPair> CharPairs;
