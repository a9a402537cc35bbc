#pragma once
// Smart collections.
// An empty shell so far: the engine builds it and hands it on; its reads and writes come with the
// feature that uses it.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class CollectionStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
