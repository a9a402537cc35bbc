#pragma once
// Records of books sent to a Kindle by e-mail.
#include "Catalog/Stores/CatalogStore.hpp"

namespace tomery::catalog {

class KindleSendStore : public CatalogStore {
public:
    using CatalogStore::CatalogStore;
};

}  // namespace tomery::catalog
