#pragma once
#include "Catalog/Database/DatabaseRegion.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tomery::catalog {

// The tables that the writes of one transaction touched, as SQLite's authorizer reported them: the statements
// themselves, the trigger bodies they fired, foreign-key actions (cascades, SET NULL) and the writes that virtual
// tables make to their own tables. WITHOUT ROWID and virtual tables are recorded like any other.
class DatabaseChanges {
public:
    struct Table {
        bool inserted = false;
        bool deleted = false;
        std::set<std::string, CaseInsensitiveLess> updatedColumns;
    };

    void recordInsert(std::string_view table);
    void recordDelete(std::string_view table);
    void recordUpdate(std::string_view table, std::string_view column);
    void recordSchemaChange() { schemaChanged_ = true; }
    void formUnion(const DatabaseChanges& other);
    void clear();

    bool isEmpty() const { return tables_.empty() && !schemaChanged_; }
    bool schemaChanged() const { return schemaChanged_; }
    bool touches(std::string_view table) const { return tables_.find(table) != tables_.end(); }
    const Table* table(std::string_view name) const;
    const std::map<std::string, Table, CaseInsensitiveLess>& tables() const { return tables_; }
    std::set<std::string, CaseInsensitiveLess> tableNames() const;

private:
    std::map<std::string, Table, CaseInsensitiveLess> tables_;
    bool schemaChanged_ = false;
};

}  // namespace tomery::catalog
