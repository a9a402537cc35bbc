#include "LaunchServices.hpp"

#include "Spotlight/LocalSearchIndex.hpp"

#include <cmath>

namespace tomery::app {

using namespace std::chrono_literals;

LaunchServices LaunchServices::choose(const LaunchOptions& options, const std::filesystem::path& defaultDataDirectory,
                                      const std::string& identifier) {
    LaunchServices s;
    const bool ordinary = options.isOrdinary();
    const bool hasData = options.dataDirectory.has_value();
    s.dataDirectory = hasData ? *options.dataDirectory : defaultDataDirectory;

    if (!hasData) {
        s.dailyWorkAfter = 120s;
    } else if (options.dailyWorkAfter) {
        // Seconds become whole milliseconds: 1.5 gives 1500ms, and a negative number counts as 0.
        // With a data directory but no such option, dailyWorkAfter stays none.
        s.dailyWorkAfter = std::chrono::milliseconds(std::llround(std::max(0.0, *options.dailyWorkAfter) * 1000));
    }

    if (ordinary) {
        s.releases = Releases::live;
        s.mailer = Mailer::mailApp;
        s.amazon = Amazon::live;
        s.keychainService = identifier;
        s.spotlightIndex = libraryIndexName;
        s.spotlightStartsAfter = 150s;
        s.spotlightSettle = 2s;
    } else {
        s.releases = Releases::fixture;
        if (hasData) s.releaseFixture = options.releaseFixture;
        s.mailer = Mailer::none;
        if (hasData && options.kindleOutbox) {
            s.mailer = Mailer::recording;
            s.kindleOutbox = options.kindleOutbox;
        }
        s.amazon = Amazon::fixture;
        s.amazonServer = options.loopbackOverrideURL();
        if (s.amazonServer && identifier != appIdentifier) s.keychainService = identifier;
        // A named index is a file in the given data directory, so a test launch never reaches the library's own.
        if (hasData && options.spotlightIndex && *options.spotlightIndex != libraryIndexName &&
            spotlight::LocalSearchIndex::isValidName(*options.spotlightIndex)) {
            s.spotlightIndex = options.spotlightIndex;
            s.spotlightStartsAfter = 0ms;
            s.spotlightSettle = 500ms;
        }
        s.simulatedEject = true;
    }
    s.agent = options.fakeAgent && hasData ? Agent::fake : Agent::outsideProgram;
    s.harnessDefaults = hasData;
    s.watchdog = options.measure || options.script.has_value();
    return s;
}

}  // namespace tomery::app
