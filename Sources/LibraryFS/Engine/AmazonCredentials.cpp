/*
 * Picks the session cookies that go with a request and turns a session into JSON text and back.
 * The choice runs from the whole list through each cookie's expiry and domain tests, with the
 * caller supplying the time. Writer and reader share their member names only by spelling, so a
 * change to one needs the same change in the other.
 */
#include "LibraryFS/Engine/AmazonCredentials.hpp"

#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

namespace tomery::libraryfs {

bool StoredCookie::matches(std::string_view host) const {
    const std::string h = metadata::text::asciiLower(host);
    std::string d = metadata::text::asciiLower(domain);
    if (d.starts_with('.')) d.erase(0, 1);
    // Without this, an empty domain would match a host that ends in a dot, since every string ends
    // with the empty one.
    if (d.empty()) return false;
    // The dot keeps the match on a label boundary: for "example.com", "read.example.com" has it at
    // index 16 - 11 - 1 = 4 and matches, while "myexample.com" has "y" at index 1 and doesn't.
    return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

bool StoredCookie::isSent(std::string_view host, double now) const {
    // A cookie that expires exactly at `now` is no longer sent.
    return matches(host) && (!expires || *expires > now);
}

std::vector<StoredCookie> AmazonCredentials::cookiesFor(std::string_view host, double now) const {
    std::vector<StoredCookie> sent;
    for (const auto& cookie : cookies) {
        if (cookie.isSent(host, now)) sent.push_back(cookie);
    }
    return sent;
}

std::string AmazonCredentials::toJSON() const {
    nlohmann::ordered_json json;
    json["cookies"] = nlohmann::ordered_json::array();
    for (const auto& c : cookies) {
        nlohmann::ordered_json cookie;
        cookie["name"] = c.name;
        cookie["value"] = c.value;
        cookie["domain"] = c.domain;
        cookie["path"] = c.path;
        if (c.expires) cookie["expires"] = *c.expires;
        cookie["secure"] = c.secure;
        json["cookies"].push_back(std::move(cookie));
    }
    if (userAgent) json["userAgent"] = *userAgent;
    // With `replace`, bytes that aren't valid UTF-8 become U+FFFD; the default handler would
    // throw.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<AmazonCredentials> AmazonCredentials::fromJSON(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which the next line turns into
    // none.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto cookies = json.find("cookies");
    if (cookies == json.end() || !cookies->is_array()) return std::nullopt;
    auto text_ = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    AmazonCredentials credentials;
    for (const auto& entry : *cookies) {
        // One bad entry rejects the whole session, so a caller never gets part of the cookies.
        if (!entry.is_object()) return std::nullopt;
        StoredCookie cookie;
        auto name = text_(entry, "name");
        auto value = text_(entry, "value");
        auto domain = text_(entry, "domain");
        auto path = text_(entry, "path");
        const auto secure = entry.find("secure");
        if (!name || !value || !domain || !path || secure == entry.end() || !secure->is_boolean())
            return std::nullopt;
        cookie.name = std::move(*name);
        cookie.value = std::move(*value);
        cookie.domain = std::move(*domain);
        cookie.path = std::move(*path);
        cookie.secure = secure->get<bool>();
        if (const auto expires = entry.find("expires"); expires != entry.end()) {
            // An explicit null is refused too; only a missing member means no expiry.
            if (!expires->is_number()) return std::nullopt;
            cookie.expires = expires->get<double>();
        }
        credentials.cookies.push_back(std::move(cookie));
    }
    if (const auto agent = json.find("userAgent"); agent != json.end()) {
        if (!agent->is_string()) return std::nullopt;
        credentials.userAgent = agent->get<std::string>();
    }
    return credentials;
}

}  // namespace tomery::libraryfs
