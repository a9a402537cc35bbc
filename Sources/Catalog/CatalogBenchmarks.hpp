#pragma once
// Timed catalog queries on the shared database.
#include "Catalog/CatalogStore.hpp"

namespace tomery::catalog {

class CatalogBenchmarks : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
