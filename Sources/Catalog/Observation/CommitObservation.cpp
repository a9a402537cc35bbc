/*
 * Adapts a plain callback to the writer's transaction observers, calling it after a commit that
 * touched the one table, until the returned handle ends.
 */
#include "Catalog/Observation/CommitObservation.hpp"

namespace tomery::catalog {

namespace {

class TableObserver final : public TransactionObserver {
public:
    TableObserver(std::string table, std::function<void()> changed)
        : table_(std::move(table)), changed_(std::move(changed)) {}
    void databaseDidCommit(const DatabaseChanges& changes) override {
        if (changes.touches(table_)) changed_();
    }

private:
    std::string table_;
    std::function<void()> changed_;
};

}  // namespace

ObservationHandle observeCommits(const std::shared_ptr<DatabaseWriter>& database, std::string table,
                                 std::function<void()> onChange) {
    auto observer = std::make_shared<TableObserver>(std::move(table), std::move(onChange));
    (void)database->addTransactionObserver(observer);
    // The weak pointer lets the database go before the handle does. The captured observer stays
    // alive, so the address used for its removal stays valid.
    return ObservationHandle([weak = std::weak_ptr<DatabaseWriter>(database), observer] {
        if (auto db = weak.lock()) (void)db->removeTransactionObserver(observer.get());
    });
}

}  // namespace tomery::catalog
