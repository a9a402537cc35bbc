#pragma once
// Per-unit Unicode facts of the lookup side, read once from ICU into tables over the BMP.
#include <cstdint>

namespace flintmoor::lookup::unicode {

// The lower case of a unit when its full lower-case mapping is exactly one character, else the unit itself.
char16_t lower_single(char16_t unit) noexcept;
// The lower-cased ASCII letter that the unit's canonical decomposition starts with, or 0 when it has none.
char base_letter(char16_t unit) noexcept;

// Classes of Unicode 12.1 (characters assigned later belong to none; surrogate units to none).
bool is_letter_12_1(char16_t unit) noexcept;      // general category L
bool is_alphabetic_12_1(char16_t unit) noexcept;  // Alphabetic property
bool is_combining_12_1(char16_t unit) noexcept;   // canonical combining class other than 0
bool is_numeric_12_1(char16_t unit) noexcept;     // any numeric type

}  // namespace flintmoor::lookup::unicode
