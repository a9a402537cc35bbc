/*
 * Asks the catalogue's search for a series and turns the JSON reply into volumes. lookUp() builds
 * the URL with searchURL(), fetches it through http_ and hands the body to answer(). Both
 * searchURL() and answer() choose between asking by key and by name through catalogueKey(), so
 * they must be given the same series. Nothing is remembered between calls: a key learned by name
 * leaves in the answer's sourceKey and takes effect when a later lookup carries it.
 */
#include "SeriesWatch/OpenLibrarySource.hpp"

#include "Metadata/TextTools.hpp"
#include "SeriesWatch/JSONReading.hpp"
#include "SeriesWatch/ReleaseDate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <regex>

namespace tomery::serieswatch {

namespace {

using json::Shape;

// One doc of an unexpected shape rejects the whole reply, and answer() then reports it as
// unreadable. The check must come before `docs` is read, since at() throws when the member is
// missing.
bool readable(const nlohmann::json& reply) {
    if (!reply.is_object() || !json::has(reply, "docs", Shape::array)) return false;
    for (const auto& doc : reply.at("docs")) {
        if (!doc.is_object()) return false;
        if (!json::optional(doc, "key", Shape::string) || !json::optional(doc, "title", Shape::string) ||
            !json::optional(doc, "first_publish_year", Shape::integer) || !json::optionalStrings(doc, "author_name") ||
            !json::optionalStrings(doc, "publish_date") || !json::optionalStrings(doc, "series_key") ||
            !json::optionalStrings(doc, "series_position") || !json::optionalStrings(doc, "language"))
            return false;
    }
    return true;
}

// The key without its prefix: "openlibrary:abc" gives "abc". None when the series has no key or
// one with another prefix, which leads to the search by name. The view points into `series` and
// must not outlive it.
std::optional<std::string_view> catalogueKey(const catalog::SeriesLookup& series) {
    if (!series.sourceKey || !series.sourceKey->starts_with(OpenLibrarySource::keyPrefix)) return std::nullopt;
    return std::string_view(*series.sourceKey).substr(std::string_view(OpenLibrarySource::keyPrefix).size());
}

// A work key that can only name a page of the catalogue's own site.
bool isWorkKey(const std::string& key) {
    // Compiled once, as building a std::regex is costly. A key with a dot, colon, space or
    // question mark fails; its volume is still listed, but without a link.
    static const std::regex pattern("^/[A-Za-z0-9/_-]+$");
    return std::regex_match(key, pattern);
}

// Reads one entry of `docs`. It holds a reference, so the parsed reply must outlive it.
struct Doc {
    const nlohmann::json& json;

    // The two lists run in parallel: with keys ["a", "b"] and positions ["1", "2.5"], key "b" has
    // position 2.5. None when the work isn't in the series, the position list is too short or the
    // text is no number.
    std::optional<double> position(std::string_view key) const {
        const auto keys = json::strings(json, "series_key");
        const auto at = std::ranges::find(keys, key);
        if (at == keys.end()) return std::nullopt;
        const auto positions = json::strings(json, "series_position");
        const auto index = static_cast<std::size_t>(at - keys.begin());
        if (index >= positions.size()) return std::nullopt;
        return OpenLibrarySource::position(positions[index]);
    }

    // One doc as a volume, or none without a title. `seriesIndex` comes from the caller, who knows
    // which series counts.
    std::optional<catalog::FoundVolume> volume(std::optional<double> seriesIndex, const std::string& base) const {
        const auto title = json::text(json, "title");
        if (!title || title->empty()) return std::nullopt;
        catalog::FoundVolume volume;
        volume.title = std::string(metadata::text::trim(*title));
        volume.seriesIndex = seriesIndex;
        std::optional<int> firstYear;
        if (const auto* year = json::member(json, "first_publish_year"))
            if (const auto value = json::integer(*year); value && *value > -100000 && *value < 100000)
                firstYear = static_cast<int>(*value);
        // A first year outside the bounds above, which keep the cast to int in range, counts as
        // absent; bestOf() then takes the earliest year of the dates.
        volume.releaseDate = ReleaseDate::bestOf(json::strings(json, "publish_date"), firstYear);
        if (const auto key = json::text(json, "key"); key && isWorkKey(*key)) volume.link = base + *key;
        volume.authors = json::strings(json, "author_name");
        volume.languages = json::strings(json, "language");
        return volume;
    }
};

}  // namespace

OpenLibrarySource::OpenLibrarySource(std::shared_ptr<const ReleaseHTTP> http, std::string base)
    : http_(std::move(http)), base_(std::move(base)) {}

std::optional<double> OpenLibrarySource::position(std::string_view text) {
    return metadata::text::finiteNumber(metadata::text::trimSpacesAndTabs(text));
}

std::string OpenLibrarySource::searchURL(const catalog::SeriesLookup& series) const {
    using metadata::text::percentEncoded;
    std::string url = base_ + "/search.json?";
    // One request, no paging: at most 200 works by key, or 40 by name.
    if (const auto key = catalogueKey(series))
        return url + "q=" + percentEncoded("series_key:" + std::string(*key)) + "&fields=" + percentEncoded(fields) +
               "&limit=200";
    return url + "q=" + percentEncoded(series.name) + "&author=" + percentEncoded(series.author) +
           "&fields=" + percentEncoded(fields) + "&sort=new&limit=40";
}

LookupResult OpenLibrarySource::lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const {
    libraryfs::HTTPRequest request;
    request.url = searchURL(series);
    request.timeout = ReleaseHTTP::requestTimeout;
    auto reply = http_->data(std::move(request), name(), stop);
    if (!reply) return std::unexpected(reply.error());
    return answer(*reply, series);
}

std::expected<catalog::SourceAnswer, LookupError> OpenLibrarySource::answer(const std::string& body,
                                                                            const catalog::SeriesLookup& series) const {
    // With exceptions turned off, text that is no JSON gives a discarded value, which is tested
    // before anything is read from it.
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded() || !readable(reply)) return std::unexpected(ReleaseSourceError::unreadable(name()));
    const auto& docs = reply.at("docs");
    catalog::SourceAnswer result = emptyAnswer(name());

    // By key, a work without a readable position in this series is left out, whatever its
    // language.
    if (const auto key = catalogueKey(series)) {
        result.sourceKey = series.sourceKey;
        for (const auto& item : docs) {
            const Doc doc{item};
            if (const auto at = doc.position(*key))
                if (auto volume = doc.volume(at, base_)) result.volumes.push_back(std::move(*volume));
        }
        return result;
    }

    std::map<std::string, int> counts;  // ordered, so that a tie goes to the smallest key
    for (const auto& item : docs)
        for (const auto& key : json::strings(item, "series_key")) ++counts[key];
    std::optional<std::string> best;
    // Starting at 1 means that a key must occur at least twice to be learned. Counts of a: 2, b:
    // 3, c: 3 give b, because c doesn't exceed 3.
    int bestCount = 1;
    for (const auto& [key, count] : counts) {
        if (count > bestCount) {
            best = key;
            bestCount = count;
        }
    }
    // The language rule only compares the catalogue's three-letter codes.
    const bool filterLanguage = series.language && series.language->size() == 3;
    for (const auto& item : docs) {
        const Doc doc{item};
        std::optional<catalog::FoundVolume> volume;
        // A work numbered in the learned series skips the language rule. The others are listed
        // without a number.
        if (const auto at = best ? doc.position(*best) : std::nullopt) {
            volume = doc.volume(at, base_);
        } else {
            // Only a work that lists languages without the wanted one is dropped: for "ger",
            // ["eng"] goes and an empty list stays.
            const auto languages = json::strings(item, "language");
            if (filterLanguage && !languages.empty() && std::ranges::find(languages, *series.language) == languages.end())
                continue;
            volume = doc.volume(std::nullopt, base_);
        }
        if (volume) result.volumes.push_back(std::move(*volume));
    }
    // The prefix goes back on, so that catalogueKey() recognises the key in a later lookup.
    if (best) result.sourceKey = keyPrefix + *best;
    result.isPartial = best.has_value();
    return result;
}

}  // namespace tomery::serieswatch
