#pragma once
// The matching keys of a book: short normalised texts that are equal when two descriptions name the same work,
// and absent when the detail is missing or only a placeholder. Keys are never stored. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tomery::catalog {

class BookIdentity {
public:
    BookIdentity() = delete;

    // Leading articles dropped from titles of two or more words.
    static const std::unordered_set<std::string>& articles();
    // Texts that count as no title / no author.
    static const std::unordered_set<std::string>& placeholderTitles();
    static const std::unordered_set<std::string>& placeholderAuthors();
    // Three-letter language codes with the two-letter code each stands for.
    static const std::unordered_map<std::string, std::string>& languageCodes();

    static std::optional<std::string> titleKey(const std::optional<std::string>& title);
    // Only the first of several authors joined by " & " counts.
    static std::optional<std::string> authorKey(const std::optional<std::string>& author);
    // 13 characters; an ISBN-10 becomes its ISBN-13 form.
    static std::optional<std::string> isbnKey(const std::optional<std::string>& isbn);
    static std::optional<std::string> languageKey(const std::optional<std::string>& code);
    // False when the title looks like a file name or a placeholder.
    static bool isRealTitle(std::string_view title);
    // True when every character is a number; empty text too.
    static bool isAllDigits(std::string_view text);
    // The maximal runs of letters and numbers, in order.
    static std::vector<std::string> words(std::string_view text);
    // Case-, diacritic- and width-insensitive folding, without a locale.
    static std::string fold(std::string_view text);
};

}  // namespace tomery::catalog
