#pragma once
// Smart collections.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class CollectionStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
