#pragma once
// Followed series and the volumes found for them.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class SeriesFollowStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
