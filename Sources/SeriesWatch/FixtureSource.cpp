/*
 * Turns one JSON file into look-up answers without any network. A look-up loads and parses the
 * file, decodes each entry through entryAnswer, and keeps only the one named like the series; no
 * parsed state outlives the call.
 */
#include "SeriesWatch/FixtureSource.hpp"

#include "Metadata/FileBytes.hpp"

#include <nlohmann/json.hpp>

namespace tomery::serieswatch {

namespace {

std::expected<catalog::SourceAnswer, std::string> entryAnswer(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::unexpected("a series entry is not an object");
    catalog::SourceAnswer answer = emptyAnswer("Fixture");
    // Both members may be left out: an entry of {} gives a valid answer without volumes.
    if (const auto key = entry.find("sourceKey"); key != entry.end()) {
        if (!key->is_string()) return std::unexpected("\"sourceKey\" is not a string");
        answer.sourceKey = key->get<std::string>();
    }
    if (const auto volumes = entry.find("volumes"); volumes != entry.end()) {
        if (!volumes->is_array()) return std::unexpected("\"volumes\" is not an array");
        for (const auto& item : *volumes) {
            auto volume = catalog::FoundVolume::fromJSON(item);
            if (!volume) return std::unexpected(volume.error());
            answer.volumes.push_back(std::move(*volume));
        }
    }
    // Only the type is checked here, since lookUp reads the text itself. A null is refused too; it
    // doesn't count as absent.
    if (const auto error = entry.find("error"); error != entry.end() && !error->is_string())
        return std::unexpected("\"error\" is not a string");
    return answer;
}

}  // namespace

LookupResult FixtureSource::lookUp(const catalog::SeriesLookup& series, std::stop_token) const {
    const auto bytes = metadata::FileBytes::whole(file_, 64 * 1024 * 1024);
    if (!bytes) return std::unexpected(LookupError::other("The file “" + file_.filename().string() + "” couldn’t be read"));
    // With exceptions off, malformed text gives a discarded value, which isn't an object either,
    // so both cases end in the same failure.
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::unexpected(LookupError::other(file_.filename().string() + " is not a JSON object"));

    // Every entry decodes, as the whole file does, before the series' own is looked at.
    std::optional<catalog::SourceAnswer> found;
    std::optional<std::string> failure;
    for (const auto& [name, entry] : json.items()) {
        auto answer = entryAnswer(entry);
        // One bad entry fails the look-up for whichever series was asked.
        if (!answer) return std::unexpected(LookupError::other(file_.filename().string() + ": " + answer.error()));
        if (name != series.name) continue;
        if (const auto error = entry.find("error"); error != entry.end()) failure = error->get<std::string>();
        found = std::move(*answer);
    }
    // An error wins over volumes given in the same entry.
    if (failure) return std::unexpected(ReleaseSourceError::failed("Fixture", *failure));
    if (found) return *found;
    return emptyAnswer("Fixture");
}

}  // namespace tomery::serieswatch
