#pragma once
// A link of the dictionary text to a file of the book, held as a placeholder until the text is final.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace flintmoor::mobi {

// The placeholder written for each cross-reference, later overwritten with a ten-digit text offset.
inline constexpr std::string_view kFileposPlaceholder = "filepos=XXXXXXXXXX";

struct CrossReference {
    struct WholeDocument {
        bool operator==(const WholeDocument&) const = default;
    };
    struct Unresolvable {
        bool operator==(const Unresolvable&) const = default;
    };
    std::uint64_t document = 0;  // document position of the target file
    std::variant<std::string, WholeDocument, Unresolvable> target;  // a fragment name, the document, or nothing
    bool operator==(const CrossReference&) const = default;
};

}  // namespace flintmoor::mobi
