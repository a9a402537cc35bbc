/*
 * Turns a book's title and author names into folded sort keys, under rules taken from settings
 * texts or from a compact text form. Dropping the article and reordering the name work on the
 * original text, and folding comes last. The last-name key is computed whatever the author order
 * is; that order only decides whether the main author key copies it or joins the names as written.
 */
#include "Catalog/Settings/SortRules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "Catalog/Settings/TextFolding.hpp"

namespace tomery::catalog {

namespace {

// Only the space character splits, and a run of spaces gives no empty piece: " a  b" gives "a" and
// "b". The pieces are views into text.
std::vector<std::string_view> splitAtBlanks(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        const auto piece = text.substr(0, blank);
        if (!piece.empty()) pieces.push_back(piece);
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return pieces;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so prefix must already be in lower case.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(text[i]) != prefix[i]) return false;
    return true;
}

// True when the character starting at `offset` is a combining mark, which would join the blank before it.
bool startsWithMark(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    // U8_NEXT reads at index unchecked, so offset must lie before the end of text. Malformed UTF-8
    // gives a negative c, which counts as no mark.
    U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c);
    return c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

}  // namespace

std::string SortRules::fold(std::string_view text) { return foldCaseAndDiacritics(text); }

SortRules::SortRules(const std::unordered_map<std::string, std::string>& texts) {
    const auto authorSort = texts.find("authorSort");
    authors = authorSort != texts.end() && authorSort->second == "asWritten" ? AuthorOrder::asWritten
                                                                            : AuthorOrder::lastName;
    const auto articles = texts.find("titleArticles");
    ignoresArticles = !(articles != texts.end() && articles->second == "0");
}

std::string SortRules::settingText() const {
    return std::string(rawValue(authors)) + (ignoresArticles ? " 1" : " 0");
}

std::optional<SortRules> SortRules::parse(std::string_view text) {
    const auto pieces = splitAtBlanks(text);
    // Extra blanks around the two pieces do no harm, but a missing or third piece refuses the
    // text.
    if (pieces.size() != 2) return std::nullopt;
    const auto order = fromRawValue<AuthorOrder>(pieces[0]);
    if (!order) return std::nullopt;
    if (pieces[1] == "1") return SortRules(*order, true);
    if (pieces[1] == "0") return SortRules(*order, false);
    return std::nullopt;
}

std::string SortRules::lastNameFirst(std::string_view name) {
    if (name.find(',') != std::string_view::npos) return std::string(name);
    const auto pieces = splitAtBlanks(name);
    if (pieces.size() < 2) return std::string(name);
    std::string result(pieces.back());
    result += ", ";
    // The last piece already leads, and the others follow with single blanks: "Ana  Maria Ruiz"
    // gives "Ruiz, Ana Maria".
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) result += ' ';
        result += pieces[i];
    }
    return result;
}

std::string SortRules::dropLeadingArticle(std::string_view title) {
    // Every article is ASCII, and no other character lower-cases to one of its letters, so comparing the
    // title's own bytes without regard to ASCII case matches the lowered title.
    static constexpr std::array<std::string_view, 9> articles{"the ", "a ", "an ", "el ", "la ",
                                                              "los ", "las ", "un ", "una "};
    for (const auto article : articles) {
        if (!startsWithIgnoringAsciiCase(title, article)) continue;
        // A title of just "The " is kept, or its key would be empty. The size test must come
        // first, because startsWithMark needs a character to read.
        if (title.size() == article.size() || startsWithMark(title, article.size())) continue;
        // Only one article goes: "The A Team" gives "A Team".
        return std::string(title.substr(article.size()));
    }
    return std::string(title);
}

SortRules::Keys SortRules::sortKeys(std::string_view title, const std::vector<std::string_view>& authorNames,
                                    std::optional<std::string_view> firstAuthorSortName, const SortRules& rules) {
    Keys keys;
    keys.sortTitle = fold(rules.ignoresArticles ? dropLeadingArticle(title) : std::string(title));
    // Without authors both author keys stay empty.
    if (!authorNames.empty())
        keys.authorLastNameSort =
            fold(firstAuthorSortName ? std::string(*firstAuthorSortName) : lastNameFirst(authorNames.front()));
    // As written, every author counts and the sort name isn't used: Ana Ruiz and Bo Li give "ana
    // ruiz & bo li". Last name first looks at the first author alone.
    if (rules.authors == AuthorOrder::asWritten) {
        std::string joined;
        for (std::size_t i = 0; i < authorNames.size(); ++i) {
            if (i > 0) joined += " & ";
            joined += authorNames[i];
        }
        keys.authorSort = fold(joined);
    } else {
        keys.authorSort = keys.authorLastNameSort;
    }
    return keys;
}

}  // namespace tomery::catalog
