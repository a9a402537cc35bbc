/*
 * Answers per-character questions from tables that are filled from ICU once, on the first call of
 * any accessor. The Tables constructor visits every 16-bit unit, so a lookup afterwards is a plain
 * array access that needs no range check. All the accessors share one instance that is constant
 * after it is built.
 */
#include "lookup/unicode_data.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace flintmoor::lookup::unicode {
namespace {

enum : std::uint8_t { kLetter = 1, kAlphabetic = 2, kCombining = 4, kNumeric = 8 };

struct Tables {
    std::vector<char16_t> lower = std::vector<char16_t>(0x10000);
    std::vector<char> base = std::vector<char>(0x10000);
    std::vector<std::uint8_t> classes = std::vector<std::uint8_t>(0x10000);

    Tables() {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        // Characters whose age is above 12.1 get no class flags, so a newer ICU does not change
        // the classes by adding characters.
        UVersionInfo limit = {12, 1, 0, 0};
        for (std::uint32_t c = 0; c < 0x10000; ++c) {
            auto u = static_cast<char16_t>(c);
            lower[c] = u;
            // Surrogates are not characters; they keep themselves as lower case and zeros
            // elsewhere.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            UChar src[1] = {u};
            UChar dst[4];
            UErrorCode err = U_ZERO_ERROR;
            int32_t n = u_strToLower(dst, 4, src, 1, "", &err);
            // U+0130 lower-cases to two units, so it keeps itself.
            if (U_SUCCESS(err) && n == 1) lower[c] = dst[0];

            if (nfd && U_SUCCESS(status)) {
                // getDecomposition gives the full (recursive) NFD form; a character without one is its own.
                icu::UnicodeString decomposed;
                UChar first = u;
                if (nfd->getDecomposition(static_cast<UChar32>(c), decomposed) && decomposed.length() > 0)
                    first = decomposed.charAt(0);
                {
                    // U+00C9 decomposes to E and an accent, and setting bit 0x20 turns the E into
                    // 'e'.
                    if (first < 0x80 && ((first >= u'A' && first <= u'Z') || (first >= u'a' && first <= u'z')))
                        base[c] = static_cast<char>(first | 0x20);
                }
            }

            UVersionInfo age;
            u_charAge(static_cast<UChar32>(c), age);
            bool assigned = u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED;
            bool in_version = age[0] < limit[0] || (age[0] == limit[0] && age[1] <= limit[1]);
            if (!assigned || !in_version) continue;
            std::uint8_t flags = 0;
            if (U_GET_GC_MASK(c) & U_GC_L_MASK) flags |= kLetter;
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) flags |= kAlphabetic;
            if (u_getCombiningClass(static_cast<UChar32>(c)) != 0) flags |= kCombining;
            if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) flags |= kNumeric;
            classes[c] = flags;
        }
        // These decompose to U+00C6 or U+00E6 plus a mark, which is not ASCII, so the loop left
        // them at 0.
        for (char16_t c : {0x01E2, 0x01E3, 0x01FC, 0x01FD}) base[c] = 'a';
        // The Kelvin and Angstrom signs decompose to K and A; the loop's result is taken back, so
        // this must come after it.
        base[0x212A] = 0;
        base[0x212B] = 0;
    }
};

const Tables& tables() {
    // C++ runs this initialisation once even when several threads arrive together.
    static const Tables instance;
    return instance;
}

}  // namespace

char16_t lower_single(char16_t unit) noexcept { return tables().lower[unit]; }
char base_letter(char16_t unit) noexcept { return tables().base[unit]; }
bool is_letter_12_1(char16_t unit) noexcept { return tables().classes[unit] & kLetter; }
bool is_alphabetic_12_1(char16_t unit) noexcept { return tables().classes[unit] & kAlphabetic; }
bool is_combining_12_1(char16_t unit) noexcept { return tables().classes[unit] & kCombining; }
bool is_numeric_12_1(char16_t unit) noexcept { return tables().classes[unit] & kNumeric; }

}  // namespace flintmoor::lookup::unicode
