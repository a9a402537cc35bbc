#pragma once
// Reads and writes the library settings in the catalog's "settings" table, and reacts to their changes.
//
// Every call runs on the calling thread (callers keep it off the GUI thread). `set` and `stage` store the value
// before they return; their SettingWrite has then ended. Writes go through the shared writer one at a time, so two
// writes made one after the other are stored in that order.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/SettingKey.hpp"
#include "Catalog/Settings/SettingReaction.hpp"
#include "Catalog/Settings/SettingWrite.hpp"
#include "Catalog/Settings/StagedSettingKey.hpp"

namespace tomery::catalog {

class SettingsStore {
public:
    // Starts an action as a task of its own, without waiting for it.
    using TaskStarter = std::function<void(std::function<void()>)>;

    explicit SettingsStore(std::shared_ptr<DatabaseWriter> database) : database_(std::move(database)) {}

    const std::shared_ptr<DatabaseWriter>& database() const { return database_; }

    // A snapshot of every row, read on a reader connection.
    DbResult<LibrarySettings> settings() const;
    // The same read on a connection the caller holds (inside its own transaction).
    static DbResult<LibrarySettings> readSettings(Connection& db);

    // Stores the value under the key's name. A value the key refuses stores nothing and the write ends with a
    // `refused` error.
    template <SettingValue T>
    SettingWrite set(const SettingKey<T>& key, const T& value) const {
        auto text = acceptedText(key, value);
        if (!text) return SettingWrite::finished(std::unexpected(text.error()));
        return write([&](Connection& db) { return upsert(db, key.name, *text); });
    }

    // Stages the value under the key's pending name, or withdraws the staged change when the value is the one in
    // effect. A refused value stores nothing, as with `set`.
    template <SettingValue T>
    SettingWrite stage(const StagedSettingKey<T>& key, const T& value) const {
        auto text = acceptedText(key.applied, value);
        if (!text) return SettingWrite::finished(std::unexpected(text.error()));
        const T staged = key.applied.value(*text);
        return write([&](Connection& db) -> DbResult<void> {
            auto applied = db.fetchValue<std::string>(selectValueSQL, {key.applied.name});
            if (!applied) return std::unexpected(applied.error());
            const T inEffect = key.applied.value(*applied ? std::optional<std::string_view>(**applied) : std::nullopt);
            if (staged == inEffect) return db.execute(deleteSQL, {key.pendingName()});
            return upsert(db, key.pendingName(), *text);
        });
    }

    // Turns every staged change into the applied one, in one transaction, storing the pending texts as they are.
    // Answers whether anything was applied.
    DbResult<bool> applyPending() const;

    // Stores the value's own text unless the key already has a row.
    template <SettingValue T>
    DbResult<void> setIfAbsent(const SettingKey<T>& key, const T& value) const {
        return database_->write([&](Connection& db) { return db.execute(insertIfAbsentSQL, {key.name, settingText(value)}); });
    }

    // Runs until `stop` is requested, answering nothing, or until a read of the settings fails, answering its
    // error. The first snapshot calls `ready` (when given) and runs no reaction; every later snapshot that differs
    // from the one before asks each reaction in order and hands each action it returns to `start`, without
    // waiting for it. `last`, when given, carries the latest snapshot from one call to the next: a call that finds
    // one there takes it as the snapshot before its first (so a change made between the calls still reacts).
    DbResult<void> observe(std::stop_token stop, const std::vector<SettingReaction>& reactions,
                           const TaskStarter& start, const std::function<void()>& ready = {},
                           std::optional<LibrarySettings>* last = nullptr) const;

private:
    static constexpr std::string_view upsertSQL =
        "INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?) "
        "ON CONFLICT(\"key\") DO UPDATE SET \"value\" = excluded.\"value\"";
    static constexpr std::string_view insertIfAbsentSQL =
        "INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?) ON CONFLICT(\"key\") DO NOTHING";
    static constexpr std::string_view selectValueSQL = "SELECT \"value\" FROM \"settings\" WHERE \"key\" = ?";
    static constexpr std::string_view deleteSQL = "DELETE FROM \"settings\" WHERE \"key\" = ?";

    // The text of the value as the key reads it back, or the refusal.
    template <SettingValue T>
    static std::expected<std::string, SettingWriteError> acceptedText(const SettingKey<T>& key, const T& value) {
        const auto text = settingText(value);
        auto readBack = fromSettingText<T>(text);
        if (!readBack || !key.isAccepted(*readBack)) return std::unexpected(SettingWriteError::refused(key.name, text));
        return settingText(*readBack);
    }

    static DbResult<void> upsert(Connection& db, std::string_view key, std::string_view text);
    SettingWrite write(const std::function<DbResult<void>(Connection&)>& action) const;

    std::shared_ptr<DatabaseWriter> database_;
};

}  // namespace tomery::catalog
