#pragma once
// How the engine gets its Amazon reading sync: the service is built above this library, so the set-up carries a
// factory. `inactive()` never syncs.
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/AmazonCredentialStore.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tomery::catalog {
class ReadStateStore;
}

namespace tomery::libraryfs {

// What the engine asks of the Amazon sync: the scheduled syncs, for the life of the process.
class AmazonSyncing {
public:
    virtual ~AmazonSyncing() = default;
    virtual void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) = 0;
};

struct AmazonSetup {
    using MarkedRead = std::function<void(const std::vector<catalog::ReadStateChange>&)>;

    struct Context {
        std::shared_ptr<catalog::AmazonSyncStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        std::shared_ptr<AmazonCredentialStore> credentials;
        std::chrono::steady_clock::duration spacing;
        int progressCap = 0;
        MarkedRead markedRead;
    };

    std::function<std::shared_ptr<AmazonSyncing>(const Context&)> sync;
    std::shared_ptr<AmazonCredentialStore> credentials;
    std::optional<std::chrono::steady_clock::duration> syncsAfter;
    MarkedRead markedRead;

    // An empty memory credential store, no reader, no scheduled syncs, `markedRead` does nothing.
    static AmazonSetup inactive();
};

}  // namespace tomery::libraryfs
