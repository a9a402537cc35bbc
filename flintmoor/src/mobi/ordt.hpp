#pragma once
// The character model of a Kindle dictionary index: ligature and kana handling, fold values, plain labels, the
// Kindle lookup key, and the fixed ORDT block stored when an index carries no tables of its own.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace flintmoor::ordt {

// Markers U+0001..U+0005 stand for the first half of a ligature inside a decomposed text; the partner letter
// that follows completes it.
inline constexpr char16_t kLigatureMarkers[5] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005};

// Collation tables of one dictionary index (a private alphabet: positions stand for characters in the labels).
struct OrdtTables {
    std::vector<std::uint16_t> values;                        // weight per table position
    std::vector<std::uint16_t> codes;                         // character code per table position
    std::unordered_map<char32_t, std::uint16_t> code_map;     // code point -> first position holding it
    std::unordered_map<std::uint16_t, std::uint16_t> unit_map;  // 16-bit unit -> position (surrogates)
    bool plain_labels = false;
    bool wide = false;
    bool decompose = false;
};

// Every marker directly followed by its partner letter becomes the ligature; everything else is copied.
std::u16string compose_ligatures(std::u16string_view text);
// Ligatures become marker + partner (Œ œ Æ æ ß), Ĳ ĳ become two letters, stray markers are dropped.
std::u16string decompose_ligatures(std::u16string_view text);
// The characters of the text, a long-vowel mark after a kana replaced by the placeholder of the kana's vowel.
std::vector<char32_t> code_points(std::u16string_view text);
// The label of a term stored without ORDT coding: UTF-16 big-endian, at most 254 bytes.
std::string plain_label(std::u16string_view text);
// Appends a code and its weight to the tables, recording the code's first position in the code map.
void add_code(std::uint16_t code, std::uint16_t weight, OrdtTables& tables);
// The fold value of one UTF-16 unit; 0 means the unit is ignorable.
std::uint16_t fold_unit(char16_t unit) noexcept;
// The Kindle lookup key: the non-zero fold values of the decomposed, kana-normalised text.
std::vector<std::uint16_t> text_key(std::u16string_view text);
std::vector<std::uint16_t> text_key(std::string_view utf8);
// The display form of decomposed units: ligatures recomposed, kana placeholders back to U+30FC / U+FF70.
std::u16string recompose_units(std::u16string_view units);

// The vowel class (0..4 for a, i, u, e, o) of a hiragana U+3041..U+3096, or -1 when it has none.
int hiragana_vowel_class(char32_t c) noexcept;

// The fixed 3906-byte ORDT block (two empty ORDT tables and the spelling tables SPL1..SPL6).
inline constexpr std::size_t kDefaultIndexBlockSize = 3906;
std::span<const std::uint8_t> default_index_block();

// UTF-8 <-> UTF-16 helpers used by the lookup side; invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
// True when every surrogate unit is part of a pair.
bool is_valid_utf16(std::u16string_view utf16) noexcept;

}  // namespace flintmoor::ordt
