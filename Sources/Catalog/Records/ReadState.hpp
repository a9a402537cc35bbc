#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tomery::catalog {

// The user's read state of a book, stored in "books"."readState" as its integer code.
enum class ReadState : std::int64_t { unread = 0, reading = 1, read = 2 };

// The case of a stored code, or none for a code outside the table.
inline std::optional<ReadState> readStateFromCode(std::int64_t code) {
    if (code < 0 || code > 2) return std::nullopt;
    return static_cast<ReadState>(code);
}


inline constexpr std::array<ReadState, 3> allReadStates = {ReadState::unread, ReadState::reading, ReadState::read};

// "Unread", "Reading" or "Read".
inline std::string_view readStateTitle(ReadState state) {
    switch (state) {
    case ReadState::unread:
        return "Unread";
    case ReadState::reading:
        return "Reading";
    case ReadState::read:
        return "Read";
    }
    return "Unread";
}

}  // namespace tomery::catalog
