#pragma once
// The queue and index of long book descriptions.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class SummaryIndexStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
