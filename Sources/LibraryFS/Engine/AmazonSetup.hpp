#pragma once
// How the engine gets its Amazon reading sync: the service is built above this library, so the set-up carries a
// factory. `inactive()` never syncs.
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Settings/AmazonStore.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/AmazonCredentialStore.hpp"
#include "LibraryFS/Engine/AmazonSyncError.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::catalog {
class ReadStateStore;
}

namespace tomery::libraryfs {

// The answer to a sync asked for now.
struct AmazonSyncStarted {
    enum class Kind { started, alreadyRunning, notSignedIn, noReader };
    Kind kind = Kind::alreadyRunning;
    std::int64_t job = 0;  // started: the run's job

    static AmazonSyncStarted started(std::int64_t job) { return {Kind::started, job}; }
    bool operator==(const AmazonSyncStarted&) const = default;
};

// Why a sign-in step failed: Amazon's own answer when there was one, and the text to show.
struct AmazonSyncFailure {
    std::optional<AmazonSyncError> amazon;
    std::string message;

    std::string description() const { return message; }
    bool operator==(const AmazonSyncFailure&) const = default;
};

// What the engine and the app ask of the Amazon sync. Every call but `hasReader` may wait on the network or the
// catalog: make them off the GUI thread.
class AmazonSyncing {
public:
    virtual ~AmazonSyncing() = default;
    // The scheduled syncs, for the life of the process.
    virtual void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) = 0;
    // Starts a run and answers once its job exists.
    virtual AmazonSyncStarted runAndWait() = 0;
    // Keeps a checked sign-in and marks the session signed in.
    virtual std::expected<void, AmazonSyncFailure> signIn(const AmazonCredentials& credentials) = 0;
    // Forgets the session and marks it signed out.
    virtual std::expected<void, AmazonSyncFailure> signOut() = 0;
    // Whether these credentials can read the first page of the library; stores nothing.
    virtual std::expected<void, AmazonSyncFailure> checkSignIn(const AmazonCredentials& credentials,
                                                               catalog::AmazonStore store) = 0;
    // Whether this launch can reach that store's reader at all.
    virtual bool hasReader(catalog::AmazonStore store) const = 0;
    // Runs one sync and returns once it has ended; fails when no run could be made (another one holds the sync).
    virtual std::expected<void, AmazonSyncFailure> syncNow() = 0;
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
