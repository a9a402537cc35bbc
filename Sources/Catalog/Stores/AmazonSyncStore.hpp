#pragma once
// Titles read from the Amazon account and their matches.
// An empty shell so far: the engine builds it and hands it on; its reads and writes come with the
// feature that uses it.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class AmazonSyncStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
