#pragma once
// What a details edit changed, enough to undo it: one entry per changed book, in the order the books were handled.
// Undoing a receipt gives the receipt that redoes it.
#include "Catalog/Records/DetailsUndo.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tomery::catalog {

struct EditReceipt {
    std::vector<DetailsUndo> changes;

    // True when the edit changed nothing.
    bool empty() const { return changes.empty(); }
    // The id of each entry, in order.
    std::vector<std::int64_t> bookIDs() const;

    bool operator==(const EditReceipt&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::EditReceipt> {
    std::size_t operator()(const tomery::catalog::EditReceipt& receipt) const noexcept;
};
