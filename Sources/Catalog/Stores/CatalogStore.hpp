#pragma once
// The common part of the catalog's stores: each is made from the shared database writer alone.
#include "Catalog/Database/DatabaseWriter.hpp"

#include <memory>

namespace tomery::catalog {

class CatalogStore {
public:
    explicit CatalogStore(std::shared_ptr<DatabaseWriter> database) : database_(std::move(database)) {}
    const std::shared_ptr<DatabaseWriter>& database() const { return database_; }

protected:
    std::shared_ptr<DatabaseWriter> database_;
};

}  // namespace tomery::catalog
