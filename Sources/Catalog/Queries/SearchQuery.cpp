/*
 * Reads what was typed into the search field and sorts it into owners, formats, read states and an
 * FTS5 query. The text is cut into tokens outside quotes, and parse() tests each token in turn,
 * first for owner and format, then for a read-state word, then for a column prefix; what is left
 * counts as plain words. Words become quoted prefix strings, so operators and punctuation in them
 * reach FTS5 as text to match and not as syntax. The single-purpose accessors are thin selections
 * from parse().
 */
#include "Catalog/Queries/SearchQuery.hpp"

#include "Metadata/TextTools.hpp"

#include <unicode/uchar.h>

#include <array>
#include <utility>

namespace tomery::catalog {

namespace text = metadata::text;

namespace {

// Left is what the user types, right the full-text column it stands for; they differ for "tag",
// which names the column "tags".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> columnPrefixes = {{
    {"author", "author"},
    {"series", "series"},
    {"tag", "tags"},
    {"title", "title"},
    {"publisher", "publisher"},
}};

bool isSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// A user-perceived character is white space when its first code point is.
bool isSpace(std::string_view character) {
    std::size_t length = 0;
    return !character.empty() && isSpace(text::codePointAt(character, 0, length));
}

bool isLetterOrDigit(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

template <class Visit>
void forEachCodePoint(std::string_view s, Visit&& visit) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t length = 0;
        const char32_t c = text::codePointAt(s, i, length);
        visit(c, s.substr(i, length));
        i += length;
    }
}

std::vector<std::string> splitAtSpace(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    forEachCodePoint(s, [&](char32_t c, std::string_view bytes) {
        if (isSpace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // starts.
            current.clear();
        } else {
            current += bytes;
        }
    });
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string withoutQuotes(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '"') out += c;
    return out;
}

// The lower-cased text before the first colon; none for a token without one.
std::optional<std::string> keyOf(std::string_view token) {
    const auto colon = token.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return text::toLower(token.substr(0, colon));
}

// Without a colon, find returns npos and npos + 1 wraps to 0, so the whole token comes back.
std::string_view afterColon(std::string_view token) { return token.substr(token.find(':') + 1); }

// The whole token must be the word, quotes included, so "read" typed in quotes is not a state and
// falls through to the full-text search.
std::optional<ReadState> readStateWord(std::string_view token) {
    const std::string lower = text::toLower(token);
    if (lower == "unread") return ReadState::unread;
    if (lower == "reading") return ReadState::reading;
    if (lower == "read") return ReadState::read;
    return std::nullopt;
}

// "word"* : an FTS5 prefix string. NUL ends an FTS5 query early (an unterminated string), so it is left out.
std::string prefixString(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += '"';
        if (c != '\0') out += c;
    }
    out += "\"*";
    return out;
}

}  // namespace

std::optional<std::string_view> SearchQuery::column(std::string_view prefix) {
    for (const auto& [typed, column] : columnPrefixes)
        if (typed == prefix) return column;
    return std::nullopt;
}

std::vector<std::string> SearchQuery::tokens(std::string_view raw) {
    const std::string s = text::decodeUTF8(raw);
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    text::forEachGrapheme(s, [&](std::size_t start, std::size_t length) {
        const std::string_view character(s.data() + start, length);
        if (character == "\"") {
            // An unclosed quote stays in force to the end, making the rest one token. The text
            // tag:"space opera" dune gives two tokens, tag:"space opera" and dune.
            quoted = !quoted;
            current += character;
        } else if (!quoted && isSpace(character)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += character;
        }
    });
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

namespace {

// Quotes go before trimming, so blanks just inside them are trimmed too, and "none" in quotes
// still means nobody. The keywords are compared in lower case, while a real name keeps its case.
std::optional<SearchQuery::Owner> ownerTerm(std::string_view token) {
    const std::string unquoted = withoutQuotes(afterColon(token));
    const std::string name(text::trim(unquoted, false));
    const std::string lower = text::toLower(name);
    if (lower.empty()) return std::nullopt;
    if (lower == "none" || lower == "nobody") return SearchQuery::Owner::none();
    if (lower == "shared") return SearchQuery::Owner::shared();
    return SearchQuery::Owner::named(name);
}

// Other bytes are dropped, quotes and dots among them: format:".ePub" gives epub.
std::string formatTerm(std::string_view token) {
    std::string value;
    for (char c : afterColon(token)) {
        if (c >= 'A' && c <= 'Z') value += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) value += c;
    }
    return value;
}

std::string joinedWithAnd(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " AND " : "") + list[i];
    return out;
}

}  // namespace

SearchQuery::Parsed SearchQuery::parse(std::string_view raw) {
    Parsed parsed;
    std::vector<std::string> terms, groups, parts;
    for (const auto& token : tokens(raw)) {
        const auto key = keyOf(token);
        if (key == "owner") {
            if (auto owner = ownerTerm(token)) parsed.owners.push_back(std::move(*owner));
            // The token ends here even when its value was empty, so a bare owner: is not searched
            // as a word.
            continue;
        }
        if (key == "format") {
            if (auto format = formatTerm(token); !format.empty()) parsed.formats.push_back(std::move(format));
            continue;
        }
        if (auto state = readStateWord(token)) {
            parsed.readStates.insert(*state);
            continue;
        }
        // An unknown prefix is no column, so the token is kept whole: isbn:123 becomes the one
        // term "isbn:123"*.
        const auto column = key ? SearchQuery::column(*key) : std::nullopt;
        const std::string body = withoutQuotes(column ? afterColon(token) : std::string_view(token));
        std::vector<std::string> written;
        for (const auto& word : splitAtSpace(body)) {
            bool hasLetterOrDigit = false;
            forEachCodePoint(word, [&](char32_t c, std::string_view) { hasLetterOrDigit |= isLetterOrDigit(c); });
            // A word of punctuation alone adds no term; a lone dash would otherwise be a condition
            // of its own.
            if (hasLetterOrDigit) written.push_back(prefixString(word));
        }
        if (written.empty()) continue;
        if (column) {
            // The parentheses extend the column filter to every word: author:"le guin" gives
            // author : ("le"* AND "guin"*).
            std::string group = std::string(*column) + " : (" + joinedWithAnd(written) + ")";
            groups.push_back(group);
            parts.push_back(std::move(group));
        } else {
            for (auto& w : written) {
                // Copied first, since the next line moves the string away.
                terms.push_back(w);
                parts.push_back(std::move(w));
            }
        }
    }
    if (!parts.empty()) {
        Match m;
        m.all = joinedWithAnd(parts);
        m.words = std::move(terms);
        if (!groups.empty()) m.fields = joinedWithAnd(groups);
        parsed.match = std::move(m);
    }
    return parsed;
}

// Each accessor parses the whole text again; a caller that needs several parts can take them from
// one parse().
std::vector<SearchQuery::Owner> SearchQuery::owners(std::string_view text) { return parse(text).owners; }

std::vector<std::string> SearchQuery::formats(std::string_view text) { return parse(text).formats; }

std::set<ReadState> SearchQuery::readStates(std::string_view text) { return parse(text).readStates; }

std::optional<SearchQuery::Match> SearchQuery::match(std::string_view text) { return parse(text).match; }

}  // namespace tomery::catalog
