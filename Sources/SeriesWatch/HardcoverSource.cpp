/*
 * Looks a series up in two steps: lookUp sends the request that body and query build, and answer
 * turns the reply text into volumes. The reply passes through readable before any field is read,
 * which is what lets the later code use at() and get() without handling type errors. The source
 * key ties look-ups together: answer writes the chosen series' id into it, and seriesID reads it
 * back so that the next request can ask by id instead of by name.
 */
#include "SeriesWatch/HardcoverSource.hpp"

#include "Catalog/Records/NormalizedTitle.hpp"
#include "Metadata/TextTools.hpp"
#include "SeriesWatch/JSONReading.hpp"
#include "SeriesWatch/ReleaseDate.hpp"

#include <charconv>

namespace tomery::serieswatch {

namespace {

using json::Shape;

// The entries pointer leads into the parsed reply and owns nothing, so a Series is usable only
// while that JSON value lives unchanged. It stays null when the reply has no book_series array.
struct Series {
    std::int64_t id = 0;
    std::string authorName;
    const nlohmann::json* entries = nullptr;
};

// Checks the reply's shape: members of the wrong type, or a series without id or name, make it unreadable.
bool readable(const nlohmann::json& reply) {
    if (!reply.is_object()) return false;
    if (!json::optionalArray(reply, "errors", [](const nlohmann::json& problem) {
            return problem.is_object() && json::has(problem, "message", Shape::string);
        }))
        return false;
    const auto data = reply.find("data");
    // Missing or null data is still readable, so that a reply holding only errors gets as far as
    // having its message reported.
    if (data == reply.end() || data->is_null()) return true;
    if (!data->is_object()) return false;
    return json::optionalArray(*data, "series", [](const nlohmann::json& series) {
        // An integer here may also be written as a float with a whole value: 12.0 passes, 12.5
        // makes the whole reply unreadable.
        if (!series.is_object() || !json::has(series, "id", Shape::integer) || !json::has(series, "name", Shape::string))
            return false;
        if (!json::optionalObject(series, "author",
                                  [](const nlohmann::json& person) { return json::optional(person, "name", Shape::string); }))
            return false;
        return json::optionalArray(series, "book_series", [](const nlohmann::json& entry) {
            return entry.is_object() && json::optional(entry, "position", Shape::number) &&
                   json::optionalObject(entry, "book", [](const nlohmann::json& book) {
                       return json::optional(book, "title", Shape::string) &&
                              json::optional(book, "release_date", Shape::string) &&
                              json::optional(book, "slug", Shape::string);
                   });
        });
    });
}

}  // namespace

HardcoverSource::HardcoverSource(std::shared_ptr<const ReleaseHTTP> http, std::shared_ptr<libraryfs::TokenStore> token,
                                 std::string endpoint, std::string site)
    : http_(std::move(http)), token_(std::move(token)), endpoint_(std::move(endpoint)), site_(std::move(site)) {}

// Gives 42 for "hardcover:42" and for "hardcover:+42", and nothing for "hardcover:",
// "hardcover:42x" or a key with another prefix.
std::optional<std::int64_t> HardcoverSource::seriesID(const std::optional<std::string>& sourceKey) {
    if (!sourceKey || !sourceKey->starts_with(keyPrefix)) return std::nullopt;
    std::string_view rest = std::string_view(*sourceKey).substr(std::string_view(keyPrefix).size());
    // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without the
    // check after it, "+-5" would be read as -5.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        if (rest.starts_with('-')) return std::nullopt;  // one sign at most
    }
    if (rest.empty()) return std::nullopt;
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The end must be reached, or trailing characters would be dropped silently; a number too
    // large for 64 bits comes back as an error.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return id;
}

std::string HardcoverSource::query(bool byID) {
    // The variable declared here must match the one body fills in: $id for a look-up by id, $name
    // otherwise. A name can fit several series, so up to ten are requested and answer picks among
    // them.
    return std::string("query Series(") + (byID ? "$id: Int!" : "$name: String!") + ") {\n" +
           "  series(where: " + (byID ? "{id: {_eq: $id}}" : "{name: {_eq: $name}}") + ", limit: 10) {\n" +
           "    id\n"
           "    name\n"
           "    author { name }\n"
           "    book_series(order_by: {position: asc}) {\n"
           "      position\n"
           "      book { title release_date slug }\n"
           "    }\n"
           "  }\n"
           "}";
}

std::string HardcoverSource::body(const catalog::SeriesLookup& series) {
    // A key that doesn't parse, such as one from another source, falls back to the name.
    const auto id = seriesID(series.sourceKey);
    nlohmann::json variables = nlohmann::json::object();
    if (id) variables["id"] = *id;
    else variables["name"] = series.name;
    const nlohmann::json request{{"query", query(id.has_value())}, {"variables", variables}};
    // Bytes that aren't valid UTF-8 become replacement characters; the default handler would throw
    // on them.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LookupResult HardcoverSource::lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const {
    // A missing token store is treated like a missing token.
    const auto token = token_ ? token_->load() : std::nullopt;
    if (!token || token->empty()) return emptyAnswer(name());
    libraryfs::HTTPRequest request;
    request.url = endpoint_;
    request.timeout = ReleaseHTTP::requestTimeout;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
    auto reply = http_->data(std::move(request), name(), stop, body(series));
    if (!reply) return std::unexpected(reply.error());
    return answer(*reply, series);
}

std::expected<catalog::SourceAnswer, LookupError> HardcoverSource::answer(const std::string& body,
                                                                          const catalog::SeriesLookup& series) const {
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded() || !readable(reply)) return std::unexpected(ReleaseSourceError::unreadable(name()));
    // Errors win even when the reply also holds series. A null member passes readable, hence the
    // array check, and front() needs the list to be non-empty.
    if (const auto errors = reply.find("errors"); errors != reply.end() && errors->is_array() && !errors->empty())
        return std::unexpected(ReleaseSourceError::failed(name(), errors->front().at("message").get<std::string>()));

    std::vector<Series> found;
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
        if (const auto list = data->find("series"); list != data->end() && list->is_array()) {
            for (const auto& item : *list) {
                Series series{json::integer(item.at("id")).value_or(0), {}, nullptr};
                if (const auto author = item.find("author"); author != item.end() && author->is_object())
                    series.authorName = json::text(*author, "name").value_or("");
                if (const auto entries = item.find("book_series"); entries != item.end() && entries->is_array())
                    series.entries = &*entries;
                found.push_back(series);
            }
        }
    }
    if (found.empty()) return emptyAnswer(name());

    // This is the series asked for; the loop's variable of the same name is out of scope here.
    const auto wanted = catalog::normalizedTitle(series.author);
    // The first series stands unless an author matches, so a differing author doesn't empty the
    // answer. Of several matches the earliest in the reply wins.
    const Series* chosen = &found.front();
    for (const auto& candidate : found) {
        if (catalog::normalizedTitle(candidate.authorName) == wanted) {
            chosen = &candidate;
            break;
        }
    }

    catalog::SourceAnswer result = emptyAnswer(name());
    result.sourceKey = keyPrefix + std::to_string(chosen->id);
    // The key is already set, so a series without books still hands its id on.
    if (!chosen->entries) return result;
    for (const auto& entry : *chosen->entries) {
        const auto book = entry.find("book");
        // readable lets a null or missing book through, so such entries are skipped here, as are
        // books without a title.
        if (book == entry.end() || !book->is_object()) continue;
        const auto title = json::text(*book, "title");
        if (!title || title->empty()) continue;
        catalog::FoundVolume volume;
        volume.title = *title;
        // A book without a position is kept, with no index.
        volume.seriesIndex = json::finiteNumber(entry, "position");
        if (const auto date = json::text(*book, "release_date")) volume.releaseDate = ReleaseDate::normalize(*date);
        if (const auto slug = json::text(*book, "slug")) volume.link = site_ + "/books/" + metadata::text::percentEncoded(*slug);
        // Volumes carry the series' author, as the query asks for none per book.
        if (!chosen->authorName.empty()) volume.authors = {chosen->authorName};
        result.volumes.push_back(std::move(volume));
    }
    return result;
}

}  // namespace tomery::serieswatch
