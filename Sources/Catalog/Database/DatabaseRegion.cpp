/*
 * Decides whether a set of writes can affect what a statement reads. A DatabaseRegion collects the
 * tables and columns read, DatabaseChanges collects the writes per table, and isModifiedBy
 * compares the two. Both key their maps with CaseInsensitiveLess, so differing letter case in a
 * name still meets the same entry.
 */
#include "Catalog/Database/DatabaseRegion.hpp"

#include "Catalog/Database/DatabaseChanges.hpp"

#include <algorithm>
#include <strings.h>

namespace tomery::catalog {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    // Compares the common length only, then lets the shorter name come first: "book" and "BOOKS"
    // tie over 4 characters, and 4 < 5 makes "book" less.
    int c = n ? strncasecmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0;
    return a.size() < b.size();
}

// An empty column name marks the whole table as read.
void DatabaseRegion::insertColumn(std::string_view table, std::string_view column) {
    auto& t = tables_[std::string(table)];
    if (column.empty())
        t.wholeTable = true;
    else
        t.columns.emplace(column);
}

void DatabaseRegion::insertTable(std::string_view table) { tables_[std::string(table)].wholeTable = true; }

void DatabaseRegion::formUnion(const DatabaseRegion& other) {
    for (const auto& [name, table] : other.tables_) {
        auto& t = tables_[name];
        t.wholeTable = t.wholeTable || table.wholeTable;
        t.columns.insert(table.columns.begin(), table.columns.end());
    }
}

// An empty updatedColumn stands for a change to whole rows. If only "title" of "books" is read, an
// update of "rating" is outside the region, but a change without a column is inside.
bool DatabaseRegion::contains(std::string_view table, std::string_view updatedColumn) const {
    auto it = tables_.find(table);
    if (it == tables_.end()) return false;
    if (updatedColumn.empty() || it->second.wholeTable) return true;
    return it->second.columns.contains(updatedColumn);
}

bool DatabaseRegion::isModifiedBy(const DatabaseChanges& changes) const {
    for (const auto& [name, change] : changes.tables()) {
        auto it = tables_.find(name);
        if (it == tables_.end()) continue;
        // Inserted or deleted rows matter whichever columns are read; updates alone need a column
        // in common.
        if (change.inserted || change.deleted || it->second.wholeTable) return true;
        for (const auto& column : change.updatedColumns)
            if (it->second.columns.contains(column)) return true;
    }
    return false;
}

// The pointer stays valid while more changes are recorded, as map nodes do not move, but not after
// clear().
const DatabaseChanges::Table* DatabaseChanges::table(std::string_view name) const {
    auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : &it->second;
}

void DatabaseChanges::recordInsert(std::string_view table) { tables_[std::string(table)].inserted = true; }
void DatabaseChanges::recordDelete(std::string_view table) { tables_[std::string(table)].deleted = true; }
void DatabaseChanges::recordUpdate(std::string_view table, std::string_view column) {
    tables_[std::string(table)].updatedColumns.emplace(column);
}

// Flags are only ever switched on and columns only added, so the order of merging does not matter.
void DatabaseChanges::formUnion(const DatabaseChanges& other) {
    for (const auto& [name, table] : other.tables_) {
        auto& t = tables_[name];
        t.inserted = t.inserted || table.inserted;
        t.deleted = t.deleted || table.deleted;
        t.updatedColumns.insert(table.updatedColumns.begin(), table.updatedColumns.end());
    }
    schemaChanged_ = schemaChanged_ || other.schemaChanged_;
}

void DatabaseChanges::clear() {
    tables_.clear();
    schemaChanged_ = false;
}

std::set<std::string, CaseInsensitiveLess> DatabaseChanges::tableNames() const {
    std::set<std::string, CaseInsensitiveLess> names;
    for (const auto& [name, _] : tables_) names.insert(name);
    return names;
}

}  // namespace tomery::catalog
