#pragma once
// What each outside service is in this launch: a person's launch gets the real ones, every other launch stand-ins
// or nothing. One plain value worked out from the launch options and the app's identifier, so that the start-up
// builds the engine from it and its rules can be checked as a table.
#include "Tomery/Common/LaunchOptions.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tomery::app {

inline constexpr const char* appIdentifier = "org.quennet.tomery";
inline constexpr const char* libraryIndexName = "org.quennet.tomery.library";

struct LaunchServices {
    enum class Releases { live, fixture };
    enum class Mailer { mailApp, recording, none };
    enum class Amazon { live, fixture };
    enum class Agent { outsideProgram, fake };

    std::filesystem::path dataDirectory;
    std::optional<std::chrono::milliseconds> dailyWorkAfter;  // none: no daily work
    Releases releases = Releases::live;
    std::optional<std::filesystem::path> releaseFixture;
    Mailer mailer = Mailer::mailApp;
    std::optional<std::filesystem::path> kindleOutbox;
    Amazon amazon = Amazon::live;
    std::optional<std::string> amazonServer;
    std::optional<std::string> keychainService;  // none: the Amazon session stays in memory
    std::optional<std::string> spotlightIndex;   // none: no desktop search index
    std::optional<std::chrono::milliseconds> spotlightStartsAfter;
    std::chrono::milliseconds spotlightSettle{2000};
    Agent agent = Agent::outsideProgram;
    bool simulatedEject = false;
    bool harnessDefaults = false;
    bool watchdog = false;

    // `defaultDataDirectory` is used when the options name none; `identifier` is the app's identifier.
    static LaunchServices choose(const LaunchOptions& options, const std::filesystem::path& defaultDataDirectory,
                                 const std::string& identifier = appIdentifier);

    bool operator==(const LaunchServices&) const = default;
};

}  // namespace tomery::app
