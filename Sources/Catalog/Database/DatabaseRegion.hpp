#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tomery::catalog {

class DatabaseChanges;

// Less-than on table and column names that ignores ASCII case, as SQLite does.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// The part of the database a statement reads: tables, each with the columns read (or the whole table).
class DatabaseRegion {
public:
    struct Table {
        bool wholeTable = false;
        std::set<std::string, CaseInsensitiveLess> columns;
    };

    void insertColumn(std::string_view table, std::string_view column);
    void insertTable(std::string_view table);
    void formUnion(const DatabaseRegion& other);

    bool isEmpty() const { return tables_.empty(); }
    bool containsTable(std::string_view table) const { return tables_.find(table) != tables_.end(); }
    const std::map<std::string, Table, CaseInsensitiveLess>& tables() const { return tables_; }

    // True when a write recorded in `changes` can change what this region reads: a row inserted into or deleted
    // from one of its tables, or an update of a column it reads.
    bool isModifiedBy(const DatabaseChanges& changes) const;
    // True when a change to that table (and, for updates, to that column) lies inside the region.
    bool contains(std::string_view table, std::string_view updatedColumn = {}) const;

private:
    std::map<std::string, Table, CaseInsensitiveLess> tables_;
};

}  // namespace tomery::catalog
