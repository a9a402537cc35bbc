#pragma once
// The language-dependent weighing by which a Kindle decides that a typed word and an index label are the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::collator {

struct CollationElement {
    std::uint32_t primary = 0;    // the letter
    std::uint32_t secondary = 0;  // accent, space and dash characters
    std::uint8_t tertiary = 0;    // 0 plain, 1 capital, 2 expanded lower-case ligature, 3 expanded capital ligature
    bool operator==(const CollationElement&) const = default;
    bool all_zero() const { return primary == 0 && secondary == 0 && tertiary == 0; }
};

struct Collator {
    std::string letters;  // base letters whose capitals keep their own code
    bool sharp_s_letter = false;
    bool ae_letter = false;
    bool oe_letter = false;
    bool thorn_letter = false;
    bool greek_case = false;
    bool cyrillic_case = false;
    bool o_stroke_case = false;
    bool l_stroke_case = false;
    bool d_stroke_case = false;
    bool z_stroke_case = false;
    bool digraph_case = false;
    bool danish = false;
    bool swedish_u_diaeresis = false;
    bool turkish_i = false;
    bool caron_as_base = false;
    bool lithuanian_i = false;
    bool keep_case = false;
};

// The collation of a two-letter language code (exactly two lower-case bytes); any other code gives the plain one.
Collator for_language(std::string_view code);
// for_language, keeping case (tertiary weights) for "de".
Collator for_lookup(std::string_view code);

// Appends the one or two elements of a unit.
void char_elements(const Collator& collator, char16_t unit, std::vector<CollationElement>& out);
std::vector<CollationElement> text_elements(const Collator& collator, std::u16string_view units);
// Whether two texts weigh the same (all-zero elements skipped).
bool equal(const Collator& collator, std::u16string_view a, std::u16string_view b);

}  // namespace flintmoor::collator
