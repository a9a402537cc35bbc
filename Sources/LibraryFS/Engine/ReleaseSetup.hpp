#pragma once
// How the engine gets its release checker: the series-following service is built above this library, so the
// set-up carries a factory. `inactive()` checks nothing.
#include "Catalog/Records/SeriesRelease.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tomery::libraryfs {

// Where the book-data service token lives.
class TokenStore {
public:
    virtual ~TokenStore() = default;
};
class MemoryTokenStore : public TokenStore {};

// What the engine asks of the release checker: the scheduled checks, for the life of the process.
class ReleaseChecking {
public:
    virtual ~ReleaseChecking() = default;
    virtual void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) = 0;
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
