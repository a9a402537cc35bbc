#pragma once
// How a library window shows its books, covers (grid) or the ledger (list), and what a new window starts with,
// with the texts they are stored as.
#include <optional>
#include <string_view>

namespace tomery::app {

enum class LibraryLayout { grid, list };

// What a new library window starts with: the view used last, covers or the ledger.
enum class NewWindowLayout { lastUsed, grid, list };

// "grid", "list" and back; any other text gives none.
std::string_view rawValue(LibraryLayout layout);
std::optional<LibraryLayout> libraryLayoutFromRawValue(std::string_view text);

// "lastUsed", "grid", "list" and back; any other text gives none.
std::string_view rawValue(NewWindowLayout layout);
std::optional<NewWindowLayout> newWindowLayoutFromRawValue(std::string_view text);
// "The view you used last", "Covers", "Ledger".
std::string_view title(NewWindowLayout layout);

}  // namespace tomery::app
