/*
 * Both factories start from the inactive set-up and overwrite just the parts they need, so the
 * rest stays as inactive() gives it. No source is built at that point: the stored checker function
 * builds them when it is called with a context, which supplies the store, jobs, settings and cache
 * folder. Live and fixture launches then meet in one helper, so they differ in the source handed
 * to the checker and not in how the checker is wired.
 */
#include "SeriesWatch/ReleaseSetups.hpp"

#include "SeriesWatch/FirstAnswering.hpp"
#include "SeriesWatch/FixtureSource.hpp"
#include "SeriesWatch/HardcoverSource.hpp"
#include "SeriesWatch/OpenLibrarySource.hpp"
#include "SeriesWatch/ReleaseChecker.hpp"
#include "SeriesWatch/ReleaseHTTP.hpp"

namespace tomery::serieswatch {

namespace {

std::shared_ptr<libraryfs::ReleaseChecking> checker(const libraryfs::ReleaseSetup::Context& context,
                                                    std::shared_ptr<const ReleaseSource> source) {
    return std::make_shared<ReleaseChecker>(ReleaseChecker::Parts{context.store, context.jobs, context.settings,
                                                                  std::move(source), context.found, context.spacing});
}

}  // namespace

ReleaseHosts ReleaseHosts::live() {
    return {HardcoverSource::liveEndpoint, HardcoverSource::liveSite, OpenLibrarySource::liveBase};
}

libraryfs::ReleaseSetup ReleaseSetups::live(std::string version, std::shared_ptr<libraryfs::TokenStore> token,
                                            ReleaseHosts hosts) {
    auto setup = libraryfs::ReleaseSetup::inactive();
    setup.token = token;
    setup.checksAfter = firstCheckAfter;
    setup.checker = [version = std::move(version), hosts = std::move(hosts)](const libraryfs::ReleaseSetup::Context& c) {
        // The captures are copied, not moved, because this function can be called again. Each call
        // makes its own client, and so its own in-memory answers.
        auto http = std::make_shared<const ReleaseHTTP>(version, c.cacheFolder);
        auto chain = std::make_shared<const FirstAnswering>(std::vector<std::shared_ptr<const ReleaseSource>>{
            std::make_shared<const HardcoverSource>(http, c.token, hosts.hardcoverEndpoint, hosts.hardcoverSite),
            std::make_shared<const OpenLibrarySource>(http, hosts.openLibraryBase)});
        return checker(c, std::move(chain));
    };
    return setup;
}

libraryfs::ReleaseSetup ReleaseSetups::fixture(std::optional<std::filesystem::path> file) {
    auto setup = libraryfs::ReleaseSetup::inactive();
    setup.checker = [file = std::move(file)](const libraryfs::ReleaseSetup::Context& c) {
        // With no file the pointer stays null and the checker is still made, so ReleaseChecker
        // must accept a null source.
        std::shared_ptr<const ReleaseSource> source;
        if (file) source = std::make_shared<const FixtureSource>(*file);
        return checker(c, std::move(source));
    };
    return setup;
}

}  // namespace tomery::serieswatch
