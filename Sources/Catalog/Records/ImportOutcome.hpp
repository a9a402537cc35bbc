#pragma once
#include <cstdint>
#include <optional>

namespace tomery::catalog {

// What became of one offered book, stored in "importEvents"."outcome" as its integer code.
enum class ImportOutcome : std::int64_t {
    added = 0,         // the offer became a new book
    formatsAdded = 1,  // its new formats were added to a known book
    skipped = 2,       // it was already there; nothing was added
    failed = 3,        // importing it failed
};

// The case of a stored code, or none for a code outside 0 to 3.
inline std::optional<ImportOutcome> importOutcomeFromCode(std::int64_t code) {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<ImportOutcome>(code);
}

}  // namespace tomery::catalog
