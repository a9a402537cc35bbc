#pragma once
// Followed series and the volumes found for them.
// An empty shell so far: the engine builds it and hands it on; its reads and writes come with the
// feature that uses it.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class SeriesFollowStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
