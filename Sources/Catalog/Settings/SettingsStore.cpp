/*
 * Runs settings reads and writes through the shared database and turns commits into reactions. A
 * write's action runs inside one database write, whose outcome ends the handle before it is
 * returned. Observation has two sides: a transaction observer sets a flag on commit, and the loop
 * wakes, reads a fresh snapshot and compares it with the previous one. Since the flag only says
 * that something changed, several commits may be answered by a single snapshot.
 */
#include "Catalog/Settings/SettingsStore.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Catalog/Database/TransactionObserver.hpp"

namespace tomery::catalog {

namespace {

// Wakes the observation loop after each commit that touched "settings".
class SettingsChangeSignal final : public TransactionObserver {
public:
    void databaseDidCommit(const DatabaseChanges& changes) override {
        if (!changes.touches(Setting::tableName) && !changes.schemaChanged()) return;
        {
            // Setting the flag under the mutex keeps a commit from slipping between the waiter's
            // check and its sleep.
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        wake_.notify_all();
    }

    // Waits for a change; false when stopped first.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // A change already flagged gives true even when stop is requested, so the loop tests the
        // token again itself.
        if (!wake_.wait(lock, stop, [this] { return changed_; })) return false;
        // Cleared before the caller reads, so a commit during that read sets it again and causes
        // another pass.
        changed_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool changed_ = false;
};

}  // namespace

DbResult<LibrarySettings> SettingsStore::readSettings(Connection& db) {
    auto rows = Setting::fetchAll(db);
    if (!rows) return std::unexpected(rows.error());
    return LibrarySettings(*rows);
}

DbResult<LibrarySettings> SettingsStore::settings() const {
    return database_->read([](Connection& db) { return readSettings(db); });
}

DbResult<void> SettingsStore::upsert(Connection& db, std::string_view key, std::string_view text) {
    return db.execute(upsertSQL, {key, text});
}

SettingWrite SettingsStore::write(const std::function<DbResult<void>(Connection&)>& action) const {
    SettingWrite handle;
    auto stored = database_->write([&](Connection& db) -> std::expected<void, SettingWriteError> {
        if (auto status = action(db); !status) return std::unexpected(SettingWriteError(std::move(status.error())));
        return {};
    });
    handle.finish(std::move(stored));
    return handle;
}

DbResult<bool> SettingsStore::applyPending() const {
    return database_->write([](Connection& db) -> DbResult<bool> {
        auto rows = Setting::fetchAll(db);
        if (!rows) return std::unexpected(rows.error());
        bool applied = false;
        for (const auto& row : *rows) {
            if (!row.key.ends_with(pendingSuffix)) continue;
            // "a.pending" gives "a". The view points into row.key, which stays alive through both
            // statements.
            const auto appliedName = std::string_view(row.key).substr(0, row.key.size() - pendingSuffix.size());
            if (auto s = upsert(db, appliedName, row.value); !s) return std::unexpected(s.error());
            if (auto s = db.execute(deleteSQL, {row.key}); !s) return std::unexpected(s.error());
            applied = true;
        }
        return applied;
    });
}

DbResult<void> SettingsStore::observe(std::stop_token stop, const std::vector<SettingReaction>& reactions,
                                      const TaskStarter& start, const std::function<void()>& ready,
                                      std::optional<LibrarySettings>* last) const {
    auto signal = std::make_shared<SettingsChangeSignal>();
    // Listen before the first read so that no commit after it goes unseen.
    if (auto s = database_->addTransactionObserver(signal); !s) return s;
    // Declared after signal, so it is destroyed first and the observer is removed while still
    // alive, on early returns too.
    struct Unregister {
        DatabaseWriter& database;
        const TransactionObserver* observer;
        ~Unregister() { (void)database.removeTransactionObserver(observer); }
    } unregister{*database_, signal.get()};

    std::optional<LibrarySettings> own;
    // With last given, previous refers to the caller's object, so the latest snapshot outlives
    // this call.
    std::optional<LibrarySettings>& previous = last ? *last : own;
    do {
        if (stop.stop_requested()) break;
        auto snapshot = settings();
        if (!snapshot) return std::unexpected(snapshot.error());
        if (!previous) {
            if (ready) ready();
        } else if (*snapshot == *previous) {
            // In a do-while, continue jumps to the condition, so this waits for the next change
            // instead of reading again at once.
            continue;
        } else {
            for (const auto& reaction : reactions)
                if (auto action = reaction.work(*previous, *snapshot)) start(std::move(*action));
        }
        previous = std::move(*snapshot);
    } while (signal->wait(stop));
    return {};
}

}  // namespace tomery::catalog
