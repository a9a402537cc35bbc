// Manifest hrefs as file names: letter case against the disk, characters OCF forbids, and case-folded duplicates.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace fs = std::filesystem;

// Splits each href into path parts, lists the directory that should hold the last part, and
// compares the entry names with it. A finding needs two things: no entry with the exact name, and
// one that differs only in ASCII letter case. For 'images/Cover.jpg' with 'cover.jpg' on disk,
// both names go into R6.5. A file absent under every spelling gives nothing here.
void check_file_reference_case(const Book& book, Findings& findings) {
    for (const auto& item : book.manifest()) {
        const fs::path href(item.href);
        std::vector<std::string> parts;
        for (const auto& part : href) {
            const std::string s = part.string();
            // Dropping these parts makes './a/b' and 'a/b' give the same parent and name, and lets
            // 'a/' yield the name 'a' rather than an empty one.
            if (s.empty() || s == "." || s == "/") continue;
            parts.push_back(s);
        }
        // A last part of '..' names a directory above, so there is no entry name to compare.
        if (parts.empty() || parts.back() == "..") continue;
        const std::string name = parts.back();
        // When the parent stays empty the item sits directly in base_dir. An empty base_dir is
        // replaced by '.', because an empty path cannot be listed.
        std::string parent;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i) parent += '/';
            parent += parts[i];
        }
        // Only directories inside the package are listed.
        std::optional<fs::path> dir =
            parent.empty() ? std::optional<fs::path>(book.base_dir.empty() ? fs::path(".") : book.base_dir)
                           : book.resolve(parent);
        if (!dir) continue;
        // The error_code overloads turn a missing or unreadable directory into a skipped item
        // instead of an exception.
        std::error_code ec;
        fs::directory_iterator it(*dir, ec), end;
        if (ec) continue;
        std::optional<std::string> candidate;
        bool exact = false;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string entry = it->path().filename().string();
            if (!text::is_valid_utf8(entry)) continue;
            // An exact match wins even if a case variant was met earlier, as both can exist on a
            // case-sensitive disk.
            if (entry == name) {
                exact = true;
                break;
            }
            if (text::iequals_ascii(entry, name)) candidate = entry;
        }
        if (!exact && candidate) {
            kdp_rules::push_finding(findings, "R6.5",
                                    fmt::format("Manifest references '{}' but file on disk is '{}'.", name, *candidate),
                                    item.href);
        }
    }
}

// Runs two passes: character rules for each href on its own, then a comparison of hrefs with one
// another. One href can break several rules, but gets at most one finding for each of R13.1 to
// R13.4.
void check_href_naming(const Book& book, Findings& findings) {
    const auto& manifest = book.manifest();
    for (const auto& item : manifest) {
        const std::string& href = item.href;
        std::size_t pos = 0;
        while (pos < href.size()) {
            const char32_t c = text::next_scalar(href, pos);
            if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c < 0x20) {
                // Control characters are shown as code points, so a tab reads U+0009. The other
                // forbidden characters are ASCII, so the cast to char loses nothing.
                const std::string what = c < 0x20 ? fmt::format("U+{:04X}", static_cast<unsigned>(c))
                                                  : fmt::format("'{}'", static_cast<char>(c));
                kdp_rules::push_finding(findings, "R13.1", fmt::format("Illegal character {} in href '{}'.", what, href),
                                        href);
                break;
            }
        }
        if (href.find(' ') != std::string::npos)
            kdp_rules::push_finding(findings, "R13.2", fmt::format("Space in href '{}'.", href), href);
        if (!href.empty() && href.back() == '.')
            kdp_rules::push_finding(findings, "R13.3", fmt::format("Href '{}' ends with '.'.", href), href);
        // The scan above may have stopped midway, so the position goes back to the start.
        pos = 0;
        while (pos < href.size()) {
            if (text::next_scalar(href, pos) > 0x7E) {
                kdp_rules::push_finding(findings, "R13.4", fmt::format("Non-ASCII character in href '{}'.", href), href);
                break;
            }
        }
    }
    std::unordered_map<std::string, std::string> first_by_folded;
    std::vector<std::pair<std::string, std::string>> reported;
    for (const auto& item : manifest) {
        const std::string folded = text::unicode_lower(item.href);
        auto [it, inserted] = first_by_folded.emplace(folded, item.href);
        // emplace keeps the first spelling, and later ones are compared with that. Identical hrefs
        // are no case clash and are passed over. 'A.html', 'a.html' and 'A.HTML' give two
        // findings, each pairing 'A.html' with another spelling.
        if (inserted || it->second == item.href) continue;
        // std::minmax returns references; the declared pair type copies the strings. Sorting them
        // gives a pair one form whichever href came first, which the search in reported relies on.
        std::pair<std::string, std::string> pair = std::minmax(it->second, item.href);
        if (std::find(reported.begin(), reported.end(), pair) != reported.end()) continue;
        kdp_rules::push_finding(findings, "R13.5",
                                fmt::format("Manifest hrefs '{}' and '{}' are equal after case-folding.", pair.first,
                                            pair.second),
                                pair.second);
        reported.push_back(std::move(pair));
    }
}

}  // namespace flintmoor::checks
