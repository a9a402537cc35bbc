#pragma once
// Who changed a book's owners, stored as text in "bookOwners"."assignedBy" and "ownerBatches"."source".
#include <array>
#include <optional>
#include <string_view>

namespace tomery::catalog {

enum class OwnerSource { user, assistant, device };

inline constexpr std::array<OwnerSource, 3> allOwnerSources = {OwnerSource::user, OwnerSource::assistant,
                                                                OwnerSource::device};

constexpr std::string_view ownerSourceText(OwnerSource source) {
    switch (source) {
        case OwnerSource::user: return "user";
        case OwnerSource::assistant: return "assistant";
        case OwnerSource::device: return "device";
    }
    return "user";
}

// Exactly the stored texts, letter case included; anything else gives none.
constexpr std::optional<OwnerSource> ownerSourceFromText(std::string_view text) {
    for (auto source : allOwnerSources)
        if (ownerSourceText(source) == text) return source;
    return std::nullopt;
}

}  // namespace tomery::catalog
