// Stylesheets of the manifest: parse errors, positioning, unresolvable imports, urls and fonts, @namespace rules and
// @media features that Kindle readers never match.
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

bool css_url_is_external(std::string_view reference) {
    const std::string lower = text::ascii_lower(reference);
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://") ||
           lower.starts_with("//");
}

// Tries the reference against the manifest first and the disk second. `hrefs` must hold
// lower-cased manifest hrefs without query or fragment, the form check_css builds; any other form
// makes the lookups miss.
bool css_url_resolves(const Book& book, std::string_view reference, std::string_view stylesheet,
                      const std::unordered_set<std::string>& hrefs) {
    // Cuts at the first "?" or "#": "img/a.svg?v=2#x" becomes "img/a.svg". Without either
    // character the whole reference is kept.
    const std::string_view path = reference.substr(0, reference.find_first_of("?#"));
    // A reference such as "#icon" has no path left and names no other file, so it counts as
    // resolved.
    if (path.empty()) return true;
    const std::size_t slash = stylesheet.find_last_of('/');
    // "styles/main.css" gives the base "styles"; a stylesheet without a slash gives an empty base.
    const std::string_view base = slash == std::string_view::npos ? std::string_view() : stylesheet.substr(0, slash);
    const std::string normal = cross_refs::normalize_path(base, path);
    // Accepts the path relative to the stylesheet's folder and also exactly as written, both
    // regardless of ASCII case.
    if (hrefs.contains(text::ascii_lower(normal)) || hrefs.contains(text::ascii_lower(path))) return true;
    // A file on disk counts only inside the package.
    const auto resolved = book.resolve(normal);
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable file from throwing; either simply
    // yields false. `resolved` is tested first because it is dereferenced next.
    return resolved && std::filesystem::exists(std::filesystem::status(*resolved, ec));
}

}  // namespace

void check_css(const Book& book, Findings& findings) {
    std::unordered_set<std::string> hrefs;
    for (const auto& item : book.manifest()) {
        // Keys are cut and lower-cased the same way as the paths in css_url_resolves. The set has
        // to be complete before the second loop, since a stylesheet may refer to items listed
        // after it.
        hrefs.insert(text::ascii_lower(std::string_view(item.href).substr(0, item.href.find_first_of("?#"))));
    }
    for (const auto& item : book.manifest()) {
        if (!text::iequals_ascii(item.media_type, "text/css")) continue;
        const css::CssFacts* facts = book.css_facts(item.href);
        if (!facts) continue;
        const std::string& file = item.href;
        // A parse error does not end the item: whatever facts were collected are still reported
        // below.
        if (facts->parse_error) {
            kdp_rules::push_finding(findings, "R6.13",
                                    fmt::format("{} error: {}", kdp_rules::CSS_PARSER_NAME, *facts->parse_error), file);
        }
        for (const auto& [line, value] : facts->positions)
            kdp_rules::push_finding(findings, "R6.14", fmt::format("Found 'position: {}'.", value), file, line);
        for (const auto& [line, target] : facts->imports) {
            // An empty reason means the import is fine; only a non-empty one leads to a finding.
            std::string_view reason;
            if (css_url_is_external(target)) {
                reason = "is an external URL";
            } else if (!css_url_resolves(book, target, item.href, hrefs)) {
                reason = "is not in the manifest";
            }
            if (!reason.empty())
                kdp_rules::push_finding(findings, "R6.15", fmt::format("@import \"{}\" {}.", target, reason), file, line);
        }
        // Collected before the url loop so that font sources are left to R6.17 and not reported
        // under R6.16 as well. The comparison is by URL text.
        std::set<std::string> font_srcs;
        for (const auto& face : facts->font_faces) {
            for (const auto& src : face.srcs) font_srcs.insert(src.second);
        }
        for (const auto& [line, url] : facts->urls) {
            if (font_srcs.contains(url) || url.starts_with('#')) continue;
            std::string_view reason;
            if (css_url_is_external(url)) {
                reason = "is an external URL";
            } else if (!css_url_resolves(book, url, item.href, hrefs)) {
                reason = "is not in the manifest";
            }
            if (!reason.empty())
                kdp_rules::push_finding(findings, "R6.16", fmt::format("url(\"{}\") {}.", url, reason), file, line);
        }
        for (const auto& face : facts->font_faces) {
            // A block without src gets this one finding at its own line, and `continue` skips the
            // per-source loop.
            if (face.has_no_src) {
                kdp_rules::push_finding(findings, "R6.17", "@font-face block has no src descriptor; Kindle will drop it.",
                                        file, face.line);
                continue;
            }
            // Reports per source, so a block with two unresolved urls yields two findings, each at
            // the line of its url.
            for (const auto& [line, url] : face.srcs) {
                if (url.starts_with('#')) continue;
                if (css_url_is_external(url) || !css_url_resolves(book, url, item.href, hrefs))
                    kdp_rules::push_finding(findings, "R6.17",
                                            fmt::format("@font-face src url(\"{}\") not in manifest; Kindle will drop the font.",
                                                        url),
                                            file, line);
            }
        }
        for (std::uint32_t line : facts->namespace_lines) kdp_rules::push_finding(findings, "R6.e1", "", file, line);
        for (const auto& [line, feature] : facts->media_features)
            kdp_rules::push_finding(findings, "R6.e2", fmt::format("Feature '{}' not supported by Kindle readers.", feature),
                                    file, line);
    }
}

}  // namespace flintmoor::checks
