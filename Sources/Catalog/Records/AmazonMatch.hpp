#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace tomery::catalog {

// How a title of the Amazon account was tied to a book, stored in "amazonTitles"."match" as its integer. A book is
// set exactly for `asin` and `titleAuthor`; `ambiguous` means more than one book fits and none was chosen.
enum class AmazonMatch : std::int64_t { none = 0, asin = 1, titleAuthor = 2, ambiguous = 3, sample = 4 };

inline constexpr std::array<AmazonMatch, 5> allAmazonMatches = {AmazonMatch::none, AmazonMatch::asin,
                                                                AmazonMatch::titleAuthor, AmazonMatch::ambiguous,
                                                                AmazonMatch::sample};

// The case of a stored code, or none for a code outside the table.
inline std::optional<AmazonMatch> amazonMatchFromCode(std::int64_t code) {
    if (code < 0 || code > 4) return std::nullopt;
    return static_cast<AmazonMatch>(code);
}

}  // namespace tomery::catalog
