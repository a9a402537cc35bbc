/*
 * Reduces a title to a form in which case, accents, punctuation and a leading article no longer
 * matter. The text is folded first, then cut into words in one pass, and the words are joined
 * again at the end.
 */
#include "Catalog/Records/NormalizedTitle.hpp"

#include "Catalog/Settings/TextFolding.hpp"
#include "Metadata/TextTools.hpp"

#include <unicode/uchar.h>

#include <vector>

namespace tomery::catalog {

namespace {

bool isWordPart(char32_t c) {
    // Both apostrophes are punctuation to Unicode, so without this line "don't" would split into
    // "don" and "t".
    if (c == U'\'' || c == U'\u2019') return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string normalizedTitle(std::string_view title) {
    const std::string folded = foldCaseAndDiacritics(title);
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    const auto endWord = [&] {
        if (inWord) words.push_back(std::move(word));  // apostrophes are never copied: "'" leaves an empty word
        word.clear();
        inWord = false;
    };
    for (std::size_t pos = 0; pos < folded.size();) {
        std::size_t length = 1;
        const char32_t c = metadata::text::codePointAt(folded, pos, length);
        if (isWordPart(c)) {
            inWord = true;
            if (c != U'\'' && c != U'\u2019') word.append(folded, pos, length);
        } else {
            endWord();
        }
        pos += length;
    }
    // Closes a word that runs to the end of the text, which no separator has ended.
    endWord();

    std::size_t first = 0;
    // Folding has already lowered the case. "The" alone stays "the", and "The The" loses just its
    // first word.
    if (words.size() >= 2 && (words[0] == "the" || words[0] == "a" || words[0] == "an")) first = 1;
    std::string result;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) result += ' ';
        result += words[i];
    }
    return result;
}

}  // namespace tomery::catalog
