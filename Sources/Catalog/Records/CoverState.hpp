#pragma once
#include <cstdint>
#include <optional>

namespace tomery::catalog {

// Whether a book's cover thumbnail exists, stored in "books"."coverState" as its integer code.
enum class CoverState : std::int64_t { pending = 0, ready = 1, none = 2 };

// The case of a stored code, or none for a code outside the table.
inline std::optional<CoverState> coverStateFromCode(std::int64_t code) {
    if (code < 0 || code > 2) return std::nullopt;
    return static_cast<CoverState>(code);
}

}  // namespace tomery::catalog
