#pragma once
// The desktop search index's queue and state.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class SpotlightStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
