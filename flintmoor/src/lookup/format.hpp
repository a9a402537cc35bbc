#pragma once
// The formatting a Kindle applies to a selected word before it searches a dictionary, and the alias spellings that
// the dictionary build derives from it.
#include "lookup/collator.hpp"
#include "lookup/lookup_target.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::lookup {

struct AliasCandidate {
    std::string text;                // UTF-8
    std::vector<std::uint16_t> key;  // ordt::text_key of the text
    int kind = 0;                    // 0: the formatting with marks kept; 1: letters only
    LookupTarget target;             // the target of the term it was derived from
};

// The two-letter code of a primary language id (the low byte of a Windows language id); empty when it has none.
std::string_view language_code(std::uint16_t primary_language) noexcept;

// Trims the word to its letters, drops a quote pair, and for a two-byte code applies the language's elision,
// possessive and clitic rules. With keep_marks the word class is Alphabetic and combining marks stay.
std::u16string format_lookup_word(std::u16string_view units, std::string_view code, bool keep_marks);

bool is_letter_unit(char16_t unit, bool alphabetic) noexcept;
bool is_combining_mark(char16_t unit) noexcept;
bool matches_any_word(const collator::Collator& collator, std::u16string_view units,
                      std::span<const std::u16string_view> words);

// The alias spellings of one term (which must be in the table), in the order found.
std::vector<AliasCandidate> alias_candidates(std::string_view term, const TermMap& table,
                                             std::uint16_t primary_language, bool strict_accents);

// The lower-casing a Kindle applies to a Russian query: full lower-case mapping, Σ as ς at the end of a word.
std::u16string kindle_lowercase(std::u16string_view text);
std::string kindle_lowercase(std::string_view utf8);

}  // namespace flintmoor::lookup
