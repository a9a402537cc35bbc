/*
 * Lists the changed books' ids in entry order, repeats kept, and hashes a receipt entry by entry.
 */
#include "Catalog/Records/EditReceipt.hpp"

#include "Catalog/Records/HashCombine.hpp"

namespace tomery::catalog {

std::vector<std::int64_t> EditReceipt::bookIDs() const {
    std::vector<std::int64_t> ids;
    ids.reserve(changes.size());
    for (const auto& change : changes) ids.push_back(change.id);
    return ids;
}

}  // namespace tomery::catalog

std::size_t std::hash<tomery::catalog::EditReceipt>::operator()(const tomery::catalog::EditReceipt& r) const noexcept {
    tomery::catalog::detail::HashCombine h;
    // The count goes in first, then the entries in order, matching an equality that also depends
    // on order.
    h.add(r.changes.size());
    for (const auto& change : r.changes) h.add(change);
    return h.value();
}
