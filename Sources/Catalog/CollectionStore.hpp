/*
 * Inherits CatalogStore's constructors and adds no members of its own.
 */
#pragma once
// Smart collections.
#include "Catalog/CatalogStore.hpp"

namespace tomery::catalog {

class CollectionStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
