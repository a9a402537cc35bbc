#pragma once
// People and book owners.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class PeopleStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
