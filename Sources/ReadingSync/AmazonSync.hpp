#pragma once
// The Amazon reading sync: one run lists every title of the account through the Kindle web reader, matches each
// to a book, records the titles page by page, asks for the reading position of up to `progressCap` titles whose
// progress may have moved, hands the books whose progress changed to the read-state store and records the outcome
// (with back-off after a failure) in the status row. A run is the job "Reading from Amazon"; one at a time.
//
// The session is read from the credential store at the start of each run and goes nowhere but the reader's
// requests: never into a log, a job's detail or a file of ours.
//
// Thread-safe; every call but `hasReader` blocks on the network or the catalog, so make them off the GUI thread.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "LibraryFS/Engine/AmazonSetup.hpp"
#include "ReadingSync/AmazonReader.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tomery::readingsync {

class AmazonSync final : public libraryfs::AmazonSyncing {
public:
    static constexpr const char* jobTitle = "Reading from Amazon";
    static constexpr double syncInterval = 21600;
    static constexpr int pageLimit = 200;

    // A reader for the credentials and store; none when this launch can't reach Amazon.
    using MakeReader =
        std::function<std::shared_ptr<const AmazonReader>(const libraryfs::AmazonCredentials&, catalog::AmazonStore)>;
    // Waits; false when `stop` ended the wait early.
    using Pause = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;

    struct Parts {
        std::shared_ptr<catalog::AmazonSyncStore> store;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        std::shared_ptr<libraryfs::AmazonCredentialStore> credentials;
        MakeReader makeReader;
        std::chrono::nanoseconds spacing = std::chrono::seconds(3);
        int progressCap = 40;
        Pause pause;                  // default: a sleep that counts time suspended
        std::function<double()> now;  // default: the system clock, seconds since 1970
        libraryfs::AmazonSetup::MarkedRead markedRead;
    };

    explicit AmazonSync(Parts parts);
    ~AmazonSync() override;

    void runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) override;
    libraryfs::AmazonSyncStarted runAndWait() override;
    std::expected<void, libraryfs::AmazonSyncFailure> signIn(const libraryfs::AmazonCredentials& credentials) override;
    std::expected<void, libraryfs::AmazonSyncFailure> signOut() override;
    std::expected<void, libraryfs::AmazonSyncFailure> checkSignIn(const libraryfs::AmazonCredentials& credentials,
                                                                  catalog::AmazonStore store) override;
    bool hasReader(catalog::AmazonStore store) const override;
    std::expected<void, libraryfs::AmazonSyncFailure> syncNow() override;

    // One run: true when this call held the service (whatever became of its job), false when another run held it.
    // `started` gets the job's id once the job exists; `stop` also stops the run.
    bool run(const std::function<void(std::int64_t)>& started, std::stop_token stop = {});
    // The scheduled entry: a run when one is due (see the due rule in the header of AmazonSchedule).
    bool runIfDue(std::stop_token stop = {});

    // The titles whose position is worth asking for, in listing order.
    static std::vector<catalog::AmazonListed> titlesToCheck(
        const std::vector<catalog::AmazonListed>& listed,
        const std::unordered_map<std::string, catalog::AmazonTitle>& stored, int cap);
    // "Amazon: 3 titles, 2 in Tomery, 2 updated, marked 1 read", and the note when there is one.
    static std::string summary(std::int64_t titles, std::int64_t matched, std::int64_t updated, std::int64_t marked,
                               const std::optional<std::string>& note);
    // The wait before the next try after a failure, given the failures recorded before it.
    static double backOff(std::optional<std::int64_t> earlierFailures, const std::optional<libraryfs::AmazonSyncError>& error);

    const Parts& parts() const { return parts_; }

private:
    struct Failure;
    catalog::JobResult body(std::int64_t jobID, std::stop_token stop);
    catalog::JobResult fail(const Failure& failure, const std::set<std::int64_t>& changed, std::stop_token stop);
    std::int64_t applyReadProgress(const std::set<std::int64_t>& changed, double threshold, std::string* error);
    catalog::AmazonStore chosenStore() const;

    Parts parts_;
    std::mutex mutex_;
    bool running_ = false;
    std::mutex runnerMutex_;
    std::jthread runner_;  // the run a runAndWait started
};

// The background syncs: a first look after `firstDelay`, then one an hour; while any job runs it looks again
// every minute before it asks whether a run is due. Returns when `stop` is raised; a run it started stops too.
// Due: the sync is on, the session signed in and stored, the last sync 6 hours ago (or failed, or never), and any
// next try after a failure has come.
struct AmazonSchedule {
    AmazonSync& sync;
    catalog::JobStore& jobs;

    void run(std::chrono::nanoseconds firstDelay, std::stop_token stop) const;
};

}  // namespace tomery::readingsync
