#pragma once
// The search field's syntax, shared by the search field, smart collections and the assistant's show tool.
//
// A text splits into tokens at white space outside double quotes (the quotes stay in the token). Tokens then mean:
//   owner:NAME   owner:none / owner:nobody / owner:shared   books of that owner, of nobody, of several owners
//   format:EPUB  a book with a file of that format
//   unread / reading / read                                  books in any of the named read states
//   author: series: tag: title: publisher: followed by words  those words in that full-text column
//   anything else                                            its words, each as a full-text prefix
// Quotes only keep words in one token; they never make a phrase. Every word must match.
// Pure functions of the text; callable from any thread.
#include "Catalog/Records/ReadState.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SearchQuery {
    struct Owner {
        enum class Kind { named, none, shared };
        Kind kind = Kind::named;
        std::string name;  // for `named`: as typed, case kept

        static Owner named(std::string name) { return {Kind::named, std::move(name)}; }
        static Owner none() { return {Kind::none, {}}; }
        static Owner shared() { return {Kind::shared, {}}; }
        bool operator==(const Owner&) const = default;
    };

    // The full-text part of a search, in FTS5 query form.
    struct Match {
        std::string all;                    // every term and column group, in token order, joined by " AND "
        std::vector<std::string> words;     // the terms that name no column, each "word"*
        std::optional<std::string> fields;  // the column groups joined by " AND "; absent when there are none
        bool operator==(const Match&) const = default;
    };

    // Everything the text says, read in one pass over its tokens.
    struct Parsed {
        std::vector<Owner> owners;
        std::vector<std::string> formats;
        std::set<ReadState> readStates;
        std::optional<Match> match;
    };
    static Parsed parse(std::string_view text);

    static std::vector<std::string> tokens(std::string_view text);
    static std::vector<Owner> owners(std::string_view text);
    // Lower-cased, reduced to ASCII letters and digits; empty values dropped.
    static std::vector<std::string> formats(std::string_view text);
    static std::set<ReadState> readStates(std::string_view text);
    // Absent when the text has no full-text term.
    static std::optional<Match> match(std::string_view text);

    // The full-text column a prefix typed before a colon names ("author", "series", "tag", "title",
    // "publisher"), or none.
    static std::optional<std::string_view> column(std::string_view prefix);
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::SearchQuery::Owner> {
    std::size_t operator()(const tomery::catalog::SearchQuery::Owner& v) const noexcept {
        return std::hash<std::string>{}(v.name) ^ (static_cast<std::size_t>(v.kind) * 0x9e3779b97f4a7c15ULL);
    }
};
