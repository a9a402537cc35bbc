#pragma once
// The release set-ups a launch chooses from: the live chain (the book service, then the open catalogue, sharing one
// HTTP client whose cache lives in "Release Cache"), and the test launch's fixture file or nothing.
#include "LibraryFS/Engine/ReleaseSetup.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tomery::serieswatch {

struct ReleaseHosts {
    std::string hardcoverEndpoint;
    std::string hardcoverSite;
    std::string openLibraryBase;

    static ReleaseHosts live();
};

struct ReleaseSetups {
    static constexpr std::chrono::seconds firstCheckAfter{300};

    // `version` goes into the User-Agent ("0" when empty); `token` is the book service's token store.
    static libraryfs::ReleaseSetup live(std::string version, std::shared_ptr<libraryfs::TokenStore> token,
                                        ReleaseHosts hosts = ReleaseHosts::live());
    // A fixture file's source, or no source at all; no scheduled checks, a memory token store.
    static libraryfs::ReleaseSetup fixture(std::optional<std::filesystem::path> file);
};

}  // namespace tomery::serieswatch
