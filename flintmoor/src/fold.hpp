#pragma once
// Folding of Latin letters (U+0000-U+02FF) to the ASCII letter they are built on.
#include <optional>

namespace flintmoor::mobi {

// The lower-case ASCII letter 'a'..'z' that the unit folds to, or nothing for every code that is not one of the
// 398 folded letters (punctuation, digits, signs, the ligatures Æ æ Œ œ Ĳ ĳ, ß, and codes above U+02FF).
std::optional<char> fold_latin_diacritic(char16_t unit) noexcept;

}  // namespace flintmoor::mobi
