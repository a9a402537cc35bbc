#pragma once
// Read-only queries over the catalog.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class LibraryQueries : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
