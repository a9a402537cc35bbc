#pragma once
// How the engine gets its desktop-search indexer: the service is built above this library, so the set-up
// carries a factory. `inactive()` has no index and never starts.
#include "Catalog/Records/SpotlightIndexState.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SpotlightStore.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "LibraryFS/Engine/SpotlightItem.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::libraryfs {

// A failure of the search index: its message for people.
template <class T>
using SpotlightResult = std::expected<T, std::string>;

// The desktop search index (or a recording double): one item per book, replaced by identifier, and the token of
// the last finished build. Implementations are shared by threads; the indexer is the only caller.
class SpotlightIndexing {
public:
    virtual ~SpotlightIndexing() = default;
    // Adds each item, replacing the item of the same book.
    virtual SpotlightResult<void> index(const std::vector<SpotlightItem>& items) = 0;
    virtual SpotlightResult<void> remove(const std::vector<std::int64_t>& bookIDs) = 0;
    // Deletes every item of the library, and the token.
    virtual SpotlightResult<void> removeAll() = 0;
    // The token of the last finished build; none when there is none.
    virtual SpotlightResult<std::optional<std::string>> lastToken() = 0;
    virtual SpotlightResult<void> setToken(const std::string& token) = 0;
    // How many items the index holds.
    virtual SpotlightResult<std::int64_t> count() = 0;
};

// What the engine, the settings and the assistant ask of the indexer.
class SpotlightIndexer {
public:
    using Duration = std::chrono::steady_clock::duration;

    // The answer to a rebuild request.
    struct Rebuild {
        enum class Kind { started, off, unavailable };
        Kind kind = Kind::unavailable;
        std::int64_t job = 0;  // the build's job, when started

        static Rebuild started(std::int64_t job) { return {Kind::started, job}; }
        static Rebuild off() { return {Kind::off, 0}; }
        static Rebuild unavailable() { return {Kind::unavailable, 0}; }
        bool operator==(const Rebuild&) const = default;
    };
    struct Status {
        bool on = true;          // the setting "spotlight"
        bool available = false;  // an index is present
        catalog::SpotlightIndexState state;
        std::int64_t queued = 0;
        std::optional<std::int64_t> counted;  // items in the index, when asked for and known
        bool operator==(const Status&) const = default;
    };

    virtual ~SpotlightIndexer() = default;
    // Waits `delay` (less when a rebuild is asked for meanwhile), then follows the queue: one pass at once, then one
    // after each burst of changes. Returns when `stop` is raised or stop() is called; does nothing without an index.
    virtual void start(Duration delay, std::stop_token stop) = 0;
    // Clears the stopped mark and, with an index, runs one pass now (the setting changed).
    virtual void refresh() = 0;
    // Starts a full build in the background and answers once its job exists (or why none started).
    virtual Rebuild rebuild() = 0;
    // Takes no turn: may run beside a pass. `count` also asks the index how many items it holds.
    virtual Status status(bool count) = 0;
    // Ends the following for good and asks a pass under way to stop between batches. Returns at once.
    virtual void stop() = 0;
};

struct SpotlightSetup {
    struct Context {
        std::shared_ptr<catalog::SpotlightStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<SpotlightIndexing> index;
        std::filesystem::path covers;
        std::chrono::steady_clock::duration settle;
        std::shared_ptr<catalog::TaskGroup> tasks;  // where a requested rebuild runs
    };

    std::function<std::shared_ptr<SpotlightIndexer>(const Context&)> indexer;
    std::shared_ptr<SpotlightIndexing> index;
    std::optional<std::chrono::steady_clock::duration> startsAfter;
    std::chrono::steady_clock::duration settle = std::chrono::seconds(2);

    // No index, never started, settle 2 s. (The working set-up comes from above this library: spotlight::live.)
    static SpotlightSetup inactive();
};

}  // namespace tomery::libraryfs
