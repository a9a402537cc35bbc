#pragma once
// Timed catalog queries on the shared database.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class CatalogBenchmarks : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
