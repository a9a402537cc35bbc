#pragma once
// One book's change, as the edit that puts it back.
#include "Catalog/Records/DetailsEdit.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tomery::catalog {

struct DetailsUndo {
    std::int64_t id = 0;
    // Sets every changed field back to its earlier value (an earlier empty value becomes a clear); leaves the rest.
    DetailsEdit edit;
    // The book's "authorLastNameSort" before the change, when its author columns were rewritten.
    std::optional<std::string> lastNameKey;

    bool operator==(const DetailsUndo&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::DetailsUndo> {
    std::size_t operator()(const tomery::catalog::DetailsUndo& undo) const noexcept;
};
