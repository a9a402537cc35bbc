/*
 * Turns handed-over locations and selected text into input the library can use. Each location
 * passes through filePath, then a folder or extension test, then a check against the paths already
 * taken; one that fails a step is skipped without ending the loop. Search text is gathered word by
 * word until the limit is reached. No state is kept between calls.
 */
#include "LibraryFS/Import/ServiceRequest.hpp"

#include "LibraryFS/Files/PercentDecoding.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <unordered_set>

namespace tomery::libraryfs {

namespace text = metadata::text;

std::optional<std::filesystem::path> ServiceRequest::filePath(std::string_view url) {
    if (url.starts_with('/')) return std::filesystem::path(url);
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size() || !text::asciiEqualsIgnoreCase(url.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !text::asciiEqualsIgnoreCase(host, "localhost")) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    auto decoded = PercentDecoding::decode(rest);
    if (!decoded) return std::nullopt;
    return std::filesystem::path(*decoded);
}

std::vector<std::string> ServiceRequest::importableURLs(const std::vector<std::string>& urls) {
    return importableURLs(urls, [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::is_directory(path, error);
    });
}

std::vector<std::string> ServiceRequest::importableURLs(const std::vector<std::string>& urls,
                                                         const FolderTest& isFolder) {
    std::vector<std::string> accepted;
    std::unordered_set<std::string> taken;
    for (const std::string& url : urls) {
        auto path = filePath(url);
        if (!path) continue;
        if (!isFolder(*path)) {
            const std::string extension = BookExtensions::lowerExtension(path->filename());
            if (std::ranges::find(importableExtensions, extension) == importableExtensions.end()) continue;
        }
        // Used only for comparing: "/a/./b/../c/" becomes "/a/c/", then "/a/c" once the trailing
        // slash is dropped. This works on the text alone, so two symbolic links to one file still
        // count as different.
        std::string standard = path->lexically_normal().string();
        while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
        if (!taken.insert(std::move(standard)).second) continue;
        accepted.push_back(url);
    }
    return accepted;
}

std::optional<std::string> ServiceRequest::searchText(std::string_view selection) {
    // The words below are views into this string, so it must outlive them.
    const std::string decoded = text::decodeUTF8(selection);
    const std::string_view all(decoded);
    std::size_t at = 0;
    // The next run of characters without white space or line breaks; empty at the end.
    auto nextWord = [&]() -> std::string_view {
        std::size_t start = std::string_view::npos;
        while (at < all.size()) {
            std::size_t length = 1;
            const char32_t c = text::codePointAt(all, at, length);
            const bool space = text::isWhitespace(c) || text::isNewline(c);
            // Leaves the position on the space, which the next call skips before its word begins.
            if (space && start != std::string_view::npos) return all.substr(start, at - start);
            if (!space && start == std::string_view::npos) start = at;
            at += length;
        }
        return start == std::string_view::npos ? std::string_view{} : all.substr(start);
    };

    const std::string_view first = nextWord();
    if (first.empty()) return std::nullopt;
    if (text::graphemeCount(first) > searchLimit) return std::string(text::graphemePrefix(first, searchLimit));
    std::string joined(first);
    for (std::string_view word = nextWord(); !word.empty(); word = nextWord()) {
        if (text::graphemeCount(word) >= searchLimit) break;  // never fits beside another word
        std::string longer = joined + ' ' + std::string(word);
        // Stops at the first word that doesn't fit instead of trying shorter ones later, so the
        // result never skips a word. With 195 characters joined, a word of 4 makes exactly 200 and
        // is kept; one of 5 makes 201 and ends the text.
        if (text::graphemeCount(longer) > searchLimit) break;
        joined = std::move(longer);
    }
    return joined;
}

}  // namespace tomery::libraryfs
