#pragma once
// How an owner batch treats the people it is given: they become owners too, stop being owners, or become the only
// owners of each book.
#include <array>
#include <optional>
#include <string_view>

namespace tomery::catalog {

enum class OwnerChange { add, remove, replace };

inline constexpr std::array<OwnerChange, 3> allOwnerChanges = {OwnerChange::add, OwnerChange::remove,
                                                                OwnerChange::replace};

constexpr std::string_view ownerChangeText(OwnerChange change) {
    switch (change) {
        case OwnerChange::add: return "add";
        case OwnerChange::remove: return "remove";
        case OwnerChange::replace: return "replace";
    }
    return "add";
}

// Exactly the texts above, letter case included; anything else gives none.
constexpr std::optional<OwnerChange> ownerChangeFromText(std::string_view text) {
    for (auto change : allOwnerChanges)
        if (ownerChangeText(change) == text) return change;
    return std::nullopt;
}

}  // namespace tomery::catalog
