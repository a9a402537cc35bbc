/*
 * Builds the two ways the Amazon reading sync can be wired up. Both start from the inactive set-up
 * in withReader, which adds the credential store and a factory. The factory runs later, when it is
 * handed a Context, and only then does an AmazonSync exist. The two differ in how a reader is made
 * and in whether a schedule delay is set.
 */
#include "ReadingSync/AmazonSetups.hpp"

#include "LibraryFS/Engine/LoopbackURL.hpp"
#include "ReadingSync/AmazonSync.hpp"
#include "ReadingSync/CloudReaderClient.hpp"

namespace tomery::readingsync {

namespace {

libraryfs::AmazonSetup withReader(std::shared_ptr<libraryfs::AmazonCredentialStore> credentials,
                                  AmazonSync::MakeReader makeReader) {
    auto setup = libraryfs::AmazonSetup::inactive();
    setup.credentials = std::move(credentials);
    // The lambda keeps its own copy of makeReader, so each call can build another AmazonSync. The
    // pause and now parts stay empty here, and the AmazonSync constructor fills them.
    setup.sync = [makeReader = std::move(makeReader)](const libraryfs::AmazonSetup::Context& c) {
        AmazonSync::Parts parts;
        parts.store = c.store;
        parts.jobs = c.jobs;
        parts.settings = c.settings;
        parts.readStates = c.readStates;
        parts.credentials = c.credentials;
        parts.makeReader = makeReader;
        parts.spacing = c.spacing;
        parts.progressCap = c.progressCap;
        parts.markedRead = c.markedRead;
        return std::make_shared<AmazonSync>(std::move(parts));
    };
    return setup;
}

}  // namespace

libraryfs::AmazonSetup AmazonSetups::live(std::shared_ptr<libraryfs::AmazonCredentialStore> credentials) {
    auto setup = withReader(std::move(credentials), [](const libraryfs::AmazonCredentials& session, catalog::AmazonStore store) {
        return std::make_shared<const CloudReaderClient>(catalog::readerURL(store), session);
    });
    setup.syncsAfter = firstLookAfter;
    return setup;
}

libraryfs::AmazonSetup AmazonSetups::fixture(std::shared_ptr<libraryfs::AmazonCredentialStore> credentials,
                                             std::optional<std::string> server) {
    // Left empty without a loopback server; AmazonSync then reports noReader instead of sending
    // requests.
    AmazonSync::MakeReader makeReader;
    if (server && libraryfs::isLoopbackURL(*server))
        makeReader = [server = *server](const libraryfs::AmazonCredentials& session, catalog::AmazonStore) {
            return std::make_shared<const CloudReaderClient>(server, session);
        };
    return withReader(std::move(credentials), std::move(makeReader));
}

}  // namespace tomery::readingsync
