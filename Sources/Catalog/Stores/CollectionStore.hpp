#pragma once
// Smart collections: saved searches with unique names (ASCII case ignored). Ids grow and are never handed out
// again, so a deleted collection can be restored under its old id. Every call is one read or one write
// transaction of the shared writer (writes serialised, so a name check and its write don't interleave with
// another collection write); meant to be called off the GUI thread.
#include "Catalog/Records/SmartCollection.hpp"
#include "Catalog/Stores/CatalogStore.hpp"
#include "Catalog/Stores/CollectionError.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

class CollectionStore : public CatalogStore {
public:
    template <class T>
    using Result = std::expected<T, CollectionError>;
    // Seconds since 1970.
    using Clock = std::function<double()>;
    static double systemNow();

    explicit CollectionStore(std::shared_ptr<DatabaseWriter> database, Clock now = systemNow)
        : CatalogStore(std::move(database)), now_(std::move(now)) {}

    // Every collection, by name.
    DbResult<std::vector<SmartCollection>> all() const;
    DbResult<std::optional<SmartCollection>> collection(std::int64_t id) const;

    // Name and search are trimmed; a blank name fails first, then a blank search, then a name in use.
    Result<SmartCollection> create(const std::string& name, const std::string& query) const;
    // Changes the name and/or the search (the stored one stands in for an absent value); returns the collection
    // as it was, which restore takes to undo the change.
    Result<SmartCollection> change(std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& query) const;
    // Returns the collection as it was before it was removed.
    Result<SmartCollection> remove(std::int64_t id) const;
    // Puts a collection back as it was: under its id, with its creation time when it had been removed.
    Result<void> restore(const SmartCollection& collection) const;
    // The same, but when another collection has taken the name meanwhile the collection comes back as
    // "<name> (2)" (then "(3)", …); returns it as restored.
    Result<SmartCollection> restoreUnderFreeName(const SmartCollection& collection) const;

private:
    Clock now_;
};

}  // namespace tomery::catalog
