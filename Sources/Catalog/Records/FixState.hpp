#pragma once
#include <cstdint>
#include <optional>

namespace tomery::catalog {

// Where an AI fix stands, stored in "bookFixes"."state" as its integer code.
enum class FixState : std::int64_t {
    proposed = 0,   // waits for review
    applied = 1,    // the proposed details were written into the book
    leftAlone = 2,  // not applied by the fixer itself; can still be applied
    rejected = 3,   // turned down
    undone = 4,     // an applied fix was reverted
    failed = 5,     // no proposal could be made
    unchanged = 6,  // the answer matched the book already
};

// The case of a stored code, or none for a code outside 0 to 6.
inline std::optional<FixState> fixStateFromCode(std::int64_t code) {
    if (code < 0 || code > 6) return std::nullopt;
    return static_cast<FixState>(code);
}

}  // namespace tomery::catalog
