/*
 * Builds the set-ups of a launch without a release source, Amazon, a search index or a mailer.
 * Each inactive() stores a factory that makes an idle object of the working interface, so callers
 * can use it without asking whether the service is there. The idle objects keep no state: they do
 * nothing, or answer at once with a fixed result.
 */
#include "LibraryFS/Engine/AmazonSetup.hpp"
#include "LibraryFS/Engine/KindleMailSetup.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "LibraryFS/Engine/SpotlightSetup.hpp"

namespace tomery::libraryfs {

namespace {

struct IdleReleases : ReleaseChecking {
    void runSchedule(std::chrono::steady_clock::duration, std::stop_token) override {}
    // False would mean that another check is running, so true is the answer for a check with
    // nothing to do.
    bool checkNow(const std::optional<std::string>&) override { return true; }
    bool hasSource() const override { return false; }
};
// A launch that can't reach Amazon.
struct IdleAmazon : AmazonSyncing {
    // A bare std::unexpected converts to the result type of the sign-in, sign-out and sync calls
    // below, so they share one refusal, with the error and its description as text.
    static std::unexpected<AmazonSyncFailure> noReader() {
        return std::unexpected(AmazonSyncFailure{AmazonSyncError::noReader(), AmazonSyncError::noReader().description()});
    }
    void runSchedule(std::chrono::steady_clock::duration, std::stop_token) override {}
    AmazonSyncStarted runAndWait() override { return {AmazonSyncStarted::Kind::noReader, 0}; }
    std::expected<void, AmazonSyncFailure> signIn(const AmazonCredentials&) override { return noReader(); }
    std::expected<void, AmazonSyncFailure> signOut() override { return noReader(); }
    std::expected<void, AmazonSyncFailure> checkSignIn(const AmazonCredentials&, catalog::AmazonStore) override {
        return noReader();
    }
    bool hasReader(catalog::AmazonStore) const override { return false; }
    std::expected<void, AmazonSyncFailure> syncNow() override { return noReader(); }
};
struct IdleIndexer : SpotlightIndexer {
    void start(Duration, std::stop_token) override {}
    void refresh() override {}
    Rebuild rebuild() override { return Rebuild::unavailable(); }
    // The defaults of Status read on = true and available = false, with no count even when one is
    // asked for.
    Status status(bool) override { return {}; }
    void stop() override {}
};
struct IdleKindleMail : KindleEmailSending {
    // All four calls refuse with the text NoMailer carries.
    static Error refusal() { return Error(std::string(NoMailer::unavailable)); }
    Result<Plan> plan(const std::vector<std::int64_t>&) override { return std::unexpected(refusal()); }
    Result<Started> send(const std::vector<std::int64_t>&) override { return std::unexpected(refusal()); }
    Result<void> sendAndWait(const std::vector<std::int64_t>&) override { return std::unexpected(refusal()); }
    Result<Started> retry(std::int64_t) override { return std::unexpected(refusal()); }
};

}  // namespace

ReleaseSetup ReleaseSetup::inactive() {
    ReleaseSetup setup;
    // The context goes unused, so the factory works whatever stores it is given.
    setup.checker = [](const Context&) { return std::make_shared<IdleReleases>(); };
    setup.token = std::make_shared<MemoryTokenStore>();
    setup.found = [](const std::vector<catalog::ReleaseNotice>&) {};
    return setup;
}

AmazonSetup AmazonSetup::inactive() {
    AmazonSetup setup;
    setup.sync = [](const Context&) { return std::make_shared<IdleAmazon>(); };
    setup.credentials = std::make_shared<MemoryCredentialStore>();
    setup.markedRead = [](const std::vector<catalog::ReadStateChange>&) {};
    return setup;
}

SpotlightSetup SpotlightSetup::inactive() {
    SpotlightSetup setup;
    setup.indexer = [](const Context&) { return std::make_shared<IdleIndexer>(); };
    return setup;
}

KindleMailSetup KindleMailSetup::inactive() {
    KindleMailSetup setup;
    setup.mailer = std::make_shared<NoMailer>();
    setup.sender = [](const Context&) { return std::make_shared<IdleKindleMail>(); };
    return setup;
}

}  // namespace tomery::libraryfs
