/*
 * Talks to the Kindle web reader over HTTP and turns its answers into the library, progress and
 * book-length types. Requests for the listing, the device token and the progress share one path:
 * call builds the address and headers, jsonObject judges the answer, and small helpers read
 * members leniently. The token from deviceToken has to be passed to progress, whose answer may
 * carry the address that bookLength needs. That last request goes to another address without the
 * session's cookies and has its own checks.
 */
#include "ReadingSync/CloudReaderClient.hpp"

#include "Metadata/WallClock.hpp"
#include "LibraryFS/Engine/LoopbackURL.hpp"
#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

namespace tomery::readingsync {

using libraryfs::AmazonSyncError;
using libraryfs::HTTPResponse;
using Json = nlohmann::json;

namespace {

// Says which request an answer belongs to, because the same HTTP status means different things for
// the listing, the progress calls and the book length.
enum class Kind { listing, reader, bookLength };

constexpr std::string_view deviceType = "A2CTZ977SKFQZY";

// The body's first bytes as text, cut back to a whole character; none when they are not UTF-8.
std::optional<std::string> prefixText(std::string_view body, std::size_t limit) {
    std::string_view prefix = body.substr(0, limit);
    if (body.size() > limit) {
        // A character cut by the limit is left out, not taken for invalid text.
        std::size_t back = 0;
        // Steps back over at most three continuation bytes, then drops them with their lead byte.
        // If the cut leaves "a" and the first two bytes of a three-byte character, back is 1 and
        // two bytes go, leaving "a". A final ASCII byte is kept.
        while (back < 3 && back < prefix.size() &&
               (static_cast<unsigned char>(prefix[prefix.size() - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < prefix.size() && (static_cast<unsigned char>(prefix[prefix.size() - 1 - back]) & 0x80))
            prefix.remove_suffix(back + 1);
    }
    if (!metadata::text::isValidUTF8(prefix)) return std::nullopt;
    return std::string(prefix);
}

// Looks for the markers in the first 65536 bytes only, ignoring ASCII case. A body that isn't
// UTF-8 counts as no robot check.
bool looksLikeRobotCheck(std::string_view body) {
    const auto text = prefixText(body, 65536);
    if (!text) return false;
    const std::string lower = metadata::text::asciiLower(*text);
    static constexpr std::array<std::string_view, 4> markers = {"robot check", "validatecaptcha", "captcha",
                                                                "api-services-support@amazon.com"};
    for (const auto marker : markers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Goes by the content type first, then by a body whose first character after white space is "<",
// for pages sent with another type or none.
bool looksLikeHTML(const HTTPResponse& response) {
    if (const auto type = response.header("Content-Type");
        type && metadata::text::asciiLower(*type).find("html") != std::string::npos)
        return true;
    const auto text = prefixText(response.body, 256);
    return text && metadata::text::trim(*text).starts_with('<');
}

// The order matters: a robot check can come with various statuses, so the body is looked at before
// the status. The retry wait read here ends up in AmazonSync's back-off.
AmazonSyncError failure(const HTTPResponse& response, Kind kind, double now) {
    const long status = response.status;
    if (looksLikeRobotCheck(response.body)) return AmazonSyncError::robotCheck();
    // The listing and progress calls carry the session, so a redirect is taken for a request to
    // sign in again. The book-length request carries none, so there it says nothing about the
    // session.
    if (status >= 300 && status <= 399)
        return kind == Kind::bookLength ? AmazonSyncError::unreadable("moved") : AmazonSyncError::expired();
    if (status == 401) return AmazonSyncError::expired();
    // A refused listing means the session is no longer accepted. A refused progress call only
    // costs the progress, and AmazonSync then finishes the run with a note.
    if (status == 403) {
        switch (kind) {
            case Kind::listing: return AmazonSyncError::expired();
            case Kind::reader: return AmazonSyncError::progressRefused();
            case Kind::bookLength: return AmazonSyncError::unreadable("HTTP 403");
        }
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
        std::optional<double> wait;
        if (const auto header = response.header("Retry-After")) wait = CloudReaderClient::retryAfter(*header, now);
        return AmazonSyncError::unavailable(static_cast<int>(status), wait);
    }
    return AmazonSyncError::unreadable("HTTP " + std::to_string(status));
}

// The answer's JSON object, the one inside a lone "body" text when there is one.
std::expected<Json, AmazonSyncError> jsonObject(const HTTPResponse& response, Kind kind, double now) {
    if (response.status < 200 || response.status > 299) return std::unexpected(failure(response, kind, now));
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value and
    // is handled below.
    auto json = Json::parse(response.body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        // A successful status can still carry a web page. The robot check is tested first because
        // it is HTML too; other HTML is taken for a sign-in page, hence expired.
        if (looksLikeRobotCheck(response.body)) return std::unexpected(AmazonSyncError::robotCheck());
        if (looksLikeHTML(response)) return std::unexpected(AmazonSyncError::expired());
        return std::unexpected(AmazonSyncError::unreadable("not JSON"));
    }
    // Unwraps an answer such as {"body": "{\"itemsList\": []}"}, where the real object is text
    // inside the outer one. If that text doesn't hold an object, the outer object is returned.
    if (json.size() == 1) {
        const auto body = json.find("body");
        if (body != json.end() && body->is_string()) {
            auto inner = Json::parse(body->get_ref<const std::string&>(), nullptr, false);
            if (!inner.is_discarded() && inner.is_object()) return inner;
        }
    }
    return json;
}

// The pointer refers into object, so it is good only while that object lives. Null means the
// member is missing, which the readers below accept.
const Json* member(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Lets an id or token arrive as a number: 42 gives "42", and 12.0 gives "12" rather than "12.0".
// Below 1e15 the conversion to an integer is exact. Booleans, nulls, arrays and objects give none.
std::optional<std::string> textOf(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 1e15)
            return std::to_string(static_cast<std::int64_t>(d));
        return value->dump();
    }
    return std::nullopt;
}

// Takes numbers and numbers written as text, such as "45.5". Infinite or unreadable values give
// none, so callers needn't test for them.
std::optional<double> numberOf(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) {
        const double d = value->get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (value->is_string())
        return metadata::text::finiteNumber(metadata::text::trimSpacesAndTabs(value->get_ref<const std::string&>()));
    return std::nullopt;
}

// A number that stands for a position: its whole-number part, when that fits.
std::optional<std::int64_t> positionOf(const Json* value) {
    // Integers are read directly instead of through numberOf, since a double would lose digits
    // above 2^53. An unsigned value too large for the signed type gives none.
    if (value && value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return value->get<std::int64_t>();
    }
    const auto number = numberOf(value);
    if (!number) return std::nullopt;
    const double whole = std::trunc(*number);
    // The upper bound is excluded because 2^63 is one more than the largest int64 value, while
    // -2^63 itself fits. A value of 12.9 has been cut to 12 by this point.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Accepts a list of texts or a single text, and each text may hold several names parted by colons.
// "Lee, Ann:Day, Bo:" gives "Ann Lee" and "Bo Day"; the empty part after the last colon is
// skipped.
std::vector<std::string> authorsOf(const Json* value) {
    std::vector<std::string> texts;
    if (value && value->is_array()) {
        for (const auto& entry : *value) {
            if (auto text = textOf(&entry)) texts.push_back(std::move(*text));
        }
    } else if (value && value->is_string()) {
        texts.push_back(value->get<std::string>());
    }
    std::vector<std::string> names;
    for (const auto& text : texts) {
        std::string_view rest = text;
        while (true) {
            const auto colon = rest.find(':');
            // Without a colon the position is npos, and substr then takes all that is left, so the
            // last name needs no special case.
            const auto part = rest.substr(0, colon);
            if (!part.empty()) {
                if (auto name = CloudReaderClient::personName(part)) names.push_back(std::move(*name));
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return names;
}

// An entry without an asin is dropped, since titles are stored and looked up by it. Other missing
// members get a fallback or stay empty.
std::optional<AmazonLibraryItem> itemOf(const Json& entry) {
    auto asin = textOf(member(entry, "asin"));
    if (!asin || asin->empty()) return std::nullopt;
    AmazonLibraryItem item;
    item.asin = std::move(*asin);
    item.title = std::string(metadata::text::trim(textOf(member(entry, "title")).value_or("")));
    if (item.title.empty()) item.title = item.asin;
    const auto type = textOf(member(entry, "resourceType"));
    // The resource type wins: a type containing SAMPLE marks a sample whatever isSample says. The
    // flag is read only when the type doesn't settle it.
    if (type && metadata::text::toUpper(*type).find("SAMPLE") != std::string::npos) {
        item.sample = true;
    } else if (const auto* flag = member(entry, "isSample"); flag && flag->is_boolean()) {
        item.sample = flag->get<bool>();
    }
    item.authors = authorsOf(member(entry, "authors"));
    // Values outside the range are pulled to 0 or 100. A missing percentage stays empty, which
    // later code tells apart from 0.
    if (auto percent = numberOf(member(entry, "percentageRead"))) item.percent = std::clamp(*percent, 0.0, 100.0);
    return item;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day falls at the end of the year and January and
    // February belong to the year before. For 1970-01-01, y becomes 1969.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: the fraction yields the month lengths, so April, as month 1, gives 155 /
    // 5 = 31. 1 January is month 10 and gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01, era is 4 and doe is 135080, and 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "EEE, dd MMM yyyy HH:mm:ss GMT" as seconds since 1970.
std::optional<double> httpDate(std::string_view text) {
    // The layout is fixed, so every field is read by its position. The length is tested first,
    // which keeps the indexing that follows within the text. The weekday isn't compared with the
    // date.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    if (text.substr(26) != "GMT" && text.substr(26) != "UTC") return std::nullopt;
    // Takes digits only; a sign or a blank within the field makes the whole date unreadable.
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i) {
        if (text.substr(8, 3) == months[i]) month = i + 1;
    }
    const auto day = digits(5, 2);
    const auto year = digits(12, 4);
    const auto hour = digits(17, 2);
    const auto minute = digits(20, 2);
    const auto second = digits(23, 2);
    // A month of 0 means the name wasn't found. Second 60 is let through for leap seconds.
    if (!month || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    const auto days = daysFromCivil(*year, month, static_cast<unsigned>(*day));
    // "Thu, 01 Jan 1970 00:01:40 GMT" gives 0 days, 1 minute and 40 seconds, so 100.
    return static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

// Narrower than a general number parser: exponents, "inf" and a lone dot are refused, and a sign
// may only come first.
bool isPlainDecimal(std::string_view text) {
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    bool digit = false;
    bool dot = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c == '.' && !dot) dot = true;
        else return false;
    }
    return digit;
}

}  // namespace

CloudReaderClient::CloudReaderClient(std::string base, libraryfs::AmazonCredentials credentials, Clock now)
    : base_(std::move(base)), credentials_(std::move(credentials)), now_(std::move(now)) {}

// An empty clock means the system clock, so a caller can supply fixed times for cookie expiry and
// Retry-After.
double CloudReaderClient::now() const {
    if (now_) return now_();
    return metadata::secondsNow();
}

// Reads both forms of Retry-After. "120" gives 120 s, and a date at second 100 read at second 40
// gives 60. Negative numbers and past dates give 0, long waits are held to longestRetryAfter, and
// text of neither form gives none.
std::optional<double> CloudReaderClient::retryAfter(std::string_view value, double now) {
    value = metadata::text::trimSpacesAndTabs(value);
    if (isPlainDecimal(value)) {
        const auto seconds = metadata::text::finiteNumber(value);
        if (!seconds) return std::nullopt;
        return std::clamp(*seconds, 0.0, longestRetryAfter);
    }
    if (const auto date = httpDate(value)) return std::clamp(*date - now, 0.0, longestRetryAfter);
    return std::nullopt;
}

// Turns "Lee, Ann" into "Ann Lee". Only exactly two non-empty pieces are swapped: a name without a
// comma, or one with three pieces such as "Lee, Ann, Jr.", is returned as it stands apart from
// outer white space.
std::optional<std::string> CloudReaderClient::personName(std::string_view part) {
    const auto name = metadata::text::trim(part);
    if (name.empty()) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = name;
    while (true) {
        const auto comma = rest.find(',');
        if (const auto piece = rest.substr(0, comma); !piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    using metadata::text::trimSpacesAndTabs;
    if (pieces.size() == 2)
        return std::string(trimSpacesAndTabs(pieces[1])) + " " + std::string(trimSpacesAndTabs(pieces[0]));
    return std::string(name);
}

// The address comes from the server's answer, so it is checked before use. With a loopback base
// the scheme and host must equal the base's, which keeps a test launch on its own server;
// otherwise https is required.
bool CloudReaderClient::isAllowedMetadataAddress(std::string_view base, std::string_view url) {
    const auto target = libraryfs::urlParts(url);
    if (!target) return false;
    if (libraryfs::isLoopbackURL(base)) {
        const auto server = libraryfs::urlParts(base);
        return server && target->scheme == server->scheme && target->host == server->host;
    }
    return target->scheme == "https";
}

// Works for a base with or without its final slash. Names and values are percent-encoded here, so
// callers pass them raw.
std::string CloudReaderClient::url(std::string_view path, const Query& query) const {
    std::string text = base_;
    if (!text.ends_with('/')) text += '/';
    text += path;
    for (std::size_t i = 0; i < query.size(); ++i) {
        text += i == 0 ? '?' : '&';
        text += metadata::text::percentEncoded(query[i].first);
        text += '=';
        text += metadata::text::percentEncoded(query[i].second);
    }
    return text;
}

libraryfs::HTTPHeaders CloudReaderClient::headers(const libraryfs::HTTPHeaders& extra) const {
    libraryfs::HTTPHeaders list;
    const auto base = libraryfs::urlParts(base_);
    // Cookies are chosen by the base's host and the current time for each request. A base that
    // can't be split into parts gives none, and the request then goes out without a Cookie header.
    const auto cookies = base ? credentials_.cookiesFor(base->host, now()) : std::vector<libraryfs::StoredCookie>{};
    if (!cookies.empty()) {
        std::string line;
        for (const auto& cookie : cookies) {
            if (!line.empty()) line += "; ";
            line += cookie.name + "=" + cookie.value;
        }
        list.emplace_back("Cookie", std::move(line));
        // The session id is sent a second time in a header of its own; the first matching cookie
        // is used.
        for (const auto& cookie : cookies) {
            if (cookie.name == "session-id") {
                list.emplace_back("x-amzn-sessionid", cookie.value);
                break;
            }
        }
    }
    list.emplace_back("Accept", "application/json, text/plain, */*");
    list.emplace_back("Accept-Language", "en-US,en;q=0.9");
    list.emplace_back("Referer", base_);
    if (credentials_.userAgent) list.emplace_back("User-Agent", *credentials_.userAgent);
    for (const auto& [name, value] : extra) {
        // An extra header replaces a default of the same name, whatever its case, instead of being
        // sent beside it.
        std::erase_if(list, [&](const auto& h) { return metadata::text::asciiEqualsIgnoreCase(h.first, name); });
        list.emplace_back(name, value);
    }
    return list;
}

// Only transport failures, stops included, become errors here. The HTTP status is left to
// jsonObject, which knows the kind of request.
AmazonReaderResult<HTTPResponse> CloudReaderClient::call(std::string_view path, const Query& query,
                                                         const libraryfs::HTTPHeaders& extra,
                                                         std::stop_token stop) const {
    auto response = libraryfs::HTTPClient::get({url(path, query), headers(extra), std::chrono::seconds(60)}, stop);
    if (!response) return std::unexpected(response.error());
    return std::move(*response);
}

AmazonReaderResult<AmazonLibraryPage> CloudReaderClient::libraryPage(const std::optional<std::string>& after,
                                                                     std::stop_token stop) const {
    Query query = {{"query", ""}, {"libraryType", "BOOKS"}, {"sortType", "recency"},
                   {"querySize", std::to_string(pageSize)}};
    // The first page is asked for without a token; an empty token is treated the same way.
    if (after && !after->empty()) query.emplace_back("paginationToken", *after);
    auto response = call("kindle-library/search", query, {}, stop);
    if (!response) return std::unexpected(response.error());
    auto object = jsonObject(*response, Kind::listing, now());
    if (!object) return std::unexpected(object.error());
    const auto* items = member(*object, "itemsList");
    if (!items || !items->is_array()) return std::unexpected(AmazonSyncError::unreadable("no itemsList"));
    AmazonLibraryPage page;
    for (const auto& entry : *items) {
        // One odd entry doesn't spoil the page: entries that aren't objects or have no asin are
        // skipped.
        if (!entry.is_object()) continue;
        if (auto item = itemOf(entry)) page.items.push_back(std::move(*item));
    }
    // A page with an empty list ends the listing even if it carries a token, so the caller's loop
    // doesn't go on over empty pages.
    if (!items->empty()) {
        if (auto token = textOf(member(*object, "paginationToken")); token && !token->empty())
            page.next = std::move(*token);
    }
    return page;
}

AmazonReaderResult<std::string> CloudReaderClient::deviceToken(std::stop_token stop) const {
    auto response = call("service/web/register/getDeviceToken",
                         {{"serialNumber", std::string(deviceType)}, {"deviceType", std::string(deviceType)}}, {},
                         stop);
    if (!response) return std::unexpected(response.error());
    // Kind::reader makes a 403 here progressRefused, which AmazonSync turns into a note instead of
    // a failed run.
    auto object = jsonObject(*response, Kind::reader, now());
    if (!object) return std::unexpected(object.error());
    auto token = textOf(member(*object, "deviceSessionToken"));
    if (!token || token->empty()) return std::unexpected(AmazonSyncError::unreadable("no device token"));
    return std::move(*token);
}

AmazonReaderResult<AmazonProgress> CloudReaderClient::progress(const std::string& asin, const std::string& token,
                                                               std::stop_token stop) const {
    auto response = call("service/mobile/reader/startReading", {{"asin", asin}, {"clientVersion", "20000100"}},
                         {{"x-adp-session-token", token}}, stop);
    if (!response) return std::unexpected(response.error());
    auto object = jsonObject(*response, Kind::reader, now());
    if (!object) return std::unexpected(object.error());
    AmazonProgress progress;
    // Without this object the answer still counts: the progress comes back with empty fields, not
    // as an error.
    if (const auto* last = member(*object, "lastPageReadData"); last && last->is_object()) {
        // Positions below 1 are treated as not known, so no fraction is worked out from them.
        if (auto position = positionOf(member(*last, "position")); position && *position >= 1)
            progress.position = position;
        // Converts milliseconds to seconds, so 1700000000000 becomes 1700000000. Zero or less
        // counts as no time.
        if (auto sync = numberOf(member(*last, "syncTime")); sync && *sync > 0) progress.readAt = *sync / 1000;
        if (auto device = textOf(member(*last, "deviceName")); device && !device->empty())
            progress.deviceName = std::move(device);
    }
    // Only checks that the address can be split into parts; whether it may be fetched is decided
    // in bookLength.
    if (auto address = textOf(member(*object, "metadataUrl")); address && libraryfs::urlParts(*address))
        progress.metadata = std::move(address);
    return progress;
}

AmazonReaderResult<AmazonBookLength> CloudReaderClient::bookLength(const std::string& metadataURL,
                                                                   std::stop_token stop) const {
    if (!isAllowedMetadataAddress(base_, metadataURL)) return std::unexpected(AmazonSyncError::unreadable("metadata"));
    // Goes straight to the HTTP client instead of through call, so neither cookies nor session
    // headers reach the metadata address.
    auto response = libraryfs::HTTPClient::get({metadataURL, {{"Accept", "*/*"}}, std::chrono::seconds(60)}, stop);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(failure(*response, Kind::bookLength, now()));
    if (!metadata::text::isValidUTF8(response->body)) return std::unexpected(AmazonSyncError::unreadable("metadata"));

    std::string_view text = response->body;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // The JSON may be wrapped in a function call, as in name({...}); and then the text between the
    // first "(" and the last ")" is taken. Text that already starts with "{" is left whole, since
    // a value inside it may contain parentheses.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
        !metadata::text::trim(text).starts_with('{'))
        text = text.substr(open + 1, close - open - 1);
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected(AmazonSyncError::unreadable("metadata"));
    const auto start = positionOf(member(json, "startPosition"));
    const auto end = positionOf(member(json, "endPosition"));
    // A fraction needs both ends, so one alone is an error. AmazonSync then records the reading
    // without a fraction.
    if (!start || !end) return std::unexpected(AmazonSyncError::unreadable("metadata"));
    return AmazonBookLength{*start, *end};
}

}  // namespace tomery::readingsync
