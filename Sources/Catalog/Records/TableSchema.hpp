#pragma once
// One table or view of the catalog as SQLite declares it: its columns in declaration order.
#include <string>
#include <vector>

namespace tomery::catalog {

struct TableSchema {
    struct Column {
        std::string name;
        std::string type;  // the declared type as SQLite reports it; empty when none was declared
        bool notNull = false;
        bool primaryKey = false;
        bool operator==(const Column&) const = default;
    };

    std::string name;
    std::vector<Column> columns;

    bool operator==(const TableSchema&) const = default;
};

}  // namespace tomery::catalog
