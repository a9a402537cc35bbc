#pragma once
#include <string>
#include <string_view>

namespace tomery::catalog {

// The comparable form of a title or a person's name, which found volumes are keyed and matched by: folded without
// case and diacritics, ’ read as ', split into words of letters, numbers and apostrophes (anything else separates),
// apostrophes dropped from each word (a word of apostrophes alone stays as an empty word), a leading "the", "a" or
// "an" dropped when another word follows, words joined by single spaces. "The Miller’s Daughter" gives
// "millers daughter"; a text without letters or numbers gives an empty text.
std::string normalizedTitle(std::string_view title);

}  // namespace tomery::catalog
