#pragma once
// How the engine gets its desktop-search indexer: the service is built above this library, so the set-up
// carries a factory. `inactive()` has no index and never starts.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SpotlightStore.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tomery::libraryfs {

// The desktop search index (or a recording double).
class SpotlightIndexing {
public:
    virtual ~SpotlightIndexing() = default;
};

// What the engine asks of the indexer.
class SpotlightIndexer {
public:
    virtual ~SpotlightIndexer() = default;
    // Starts listening to the queue and the worker; runs until `stop`.
    virtual void start(std::stop_token stop) = 0;
    // Clears the stopped mark and, with an index, runs one indexing pass now.
    virtual void refresh() = 0;
};

struct SpotlightSetup {
    struct Context {
        std::shared_ptr<catalog::SpotlightStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<SpotlightIndexing> index;
        std::filesystem::path covers;
        std::chrono::steady_clock::duration settle;
    };

    std::function<std::shared_ptr<SpotlightIndexer>(const Context&)> indexer;
    std::shared_ptr<SpotlightIndexing> index;
    std::optional<std::chrono::steady_clock::duration> startsAfter;
    std::chrono::steady_clock::duration settle = std::chrono::seconds(2);

    // No index, never started, settle 2 s.
    static SpotlightSetup inactive();
    // That index, started at once, with that settle time.
    static SpotlightSetup withIndex(std::shared_ptr<SpotlightIndexing> index, std::chrono::steady_clock::duration settle);
};

}  // namespace tomery::libraryfs
