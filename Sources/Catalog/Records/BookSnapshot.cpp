/*
 * Reads two values out of a snapshot's column map and builds such a map from a fetched row. Both
 * readers go by the type a value was stored with and report no error, falling back to false or
 * absent.
 */
#include "Catalog/Records/BookSnapshot.hpp"

namespace tomery::catalog {

bool BookSnapshot::isManaged() const {
    const auto it = book.find("isManaged");
    if (it == book.end()) return false;
    if (const auto* i = it->second.integer()) return *i != 0;
    if (const auto* d = it->second.real()) return *d != 0;
    return false;
}

std::optional<double> BookSnapshot::deletedAt() const {
    const auto it = book.find("deletedAt");
    if (it == book.end()) return std::nullopt;
    if (const auto* d = it->second.real()) return *d;
    if (const auto* i = it->second.integer()) return static_cast<double>(*i);
    return std::nullopt;
}

BookSnapshot::Columns BookSnapshot::columnsOf(const Row& row) {
    Columns columns;
    const auto& names = row.columnNames();
    // try_emplace leaves a key that is already there alone, so for columns a, b, a the value at
    // index 0 stays.
    for (std::size_t i = 0; i < names.size(); ++i) columns.try_emplace(names[i], row[i]);
    return columns;
}

}  // namespace tomery::catalog
