#pragma once
// Records of the e-readers the library has seen.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class DeviceStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
