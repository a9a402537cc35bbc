#pragma once
// How the engine gets its release checker: the series-following service is built above this library, so the
// set-up carries a factory. `inactive()` checks nothing.
#include "Catalog/Records/SeriesRelease.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::libraryfs {

// Where the book-data service's API token lives. Read at every look-up, so a saved token counts at the next one.
// Thread-safe.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The token, or none; reading problems count as none.
    virtual std::optional<std::string> load() = 0;
    // Replaces the token; none removes it. A failed save keeps the token there was.
    virtual std::expected<void, std::string> save(std::optional<std::string> token) = 0;
};

// The token of a test launch: kept as given, blanks included.
class MemoryTokenStore : public TokenStore {
public:
    explicit MemoryTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
    std::optional<std::string> load() override {
        std::scoped_lock lock(mutex_);
        return token_;
    }
    std::expected<void, std::string> save(std::optional<std::string> token) override {
        std::scoped_lock lock(mutex_);
        token_ = std::move(token);
        return {};
    }

private:
    std::mutex mutex_;
    std::optional<std::string> token_;
};

// What the engine and the app ask of the release checker.
class ReleaseChecking {
public:
    virtual ~ReleaseChecking() = default;
    // The scheduled checks, for the life of the process.
    virtual void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) = 0;
    // A check of every followed series, or of the one named, whatever their times; waits for its end. False when
    // a check was running already.
    virtual bool checkNow(const std::optional<std::string>& series) = 0;
    // Whether this launch has a release source.
    virtual bool hasSource() const = 0;
};

struct ReleaseSetup {
    using Found = std::function<void(const std::vector<catalog::ReleaseNotice>&)>;

    // What the factory gets to build the checker with.
    struct Context {
        std::shared_ptr<catalog::SeriesFollowStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::filesystem::path cacheFolder;  // "Release Cache" in the data directory
        std::shared_ptr<TokenStore> token;
        std::chrono::steady_clock::duration spacing;
        Found found;
    };

    std::function<std::shared_ptr<ReleaseChecking>(const Context&)> checker;
    std::shared_ptr<TokenStore> token;
    std::optional<std::chrono::steady_clock::duration> checksAfter;
    Found found;

    // No source, an empty memory token store, no scheduled checks, `found` does nothing.
    static ReleaseSetup inactive();
};

}  // namespace tomery::libraryfs
