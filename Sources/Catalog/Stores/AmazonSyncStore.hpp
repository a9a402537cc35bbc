#pragma once
// Titles read from the Amazon account and their matches.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class AmazonSyncStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
