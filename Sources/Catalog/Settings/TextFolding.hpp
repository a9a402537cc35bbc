#pragma once
#include <string>
#include <string_view>

namespace tomery::catalog {

// Folds text for sort keys and comparisons, without a locale: case-insensitive (upper-case letters become lower
// case) and diacritic-insensitive (accented letters lose their accents: É becomes e). UTF-8 in, UTF-8 out.
std::string foldCaseAndDiacritics(std::string_view text);

}  // namespace tomery::catalog
