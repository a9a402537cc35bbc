// Chosen files and folders into offers.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include "LibraryFS/Import/BookExtensions.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <unordered_map>

namespace tomery::libraryfs {

namespace fs = std::filesystem;

namespace {

// An error while looking counts as no database, so the folder is then walked like any other.
bool holdsCalibreDatabase(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "metadata.db", ec);
}

bool isHidden(const fs::path& path) {
    const auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// Whether the item is a regular file, or one whose kind can't be told (its read then says why it fails). A FIFO, a
// device or a socket is none: reading one could block or never end.
bool mayHoldABook(const fs::path& item) {
    std::error_code ec;
    const auto status = fs::status(item, ec);
    return ec || fs::is_regular_file(status);
}

// Depth first, names in byte order within a folder; hidden items skipped; symbolic links are not followed.
void walk(const fs::path& folder, ImportPipeline::Collected& collected) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!isHidden(it->path())) entries.push_back(it->path());
    // The listing order is unspecified; sorting makes it repeatable, which matters because
    // makeOffers() keeps the first file of each format.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::error_code statusError;
        // The link itself is looked at here, so a link to a folder is no directory and
        // mayHoldABook(), which follows links, drops it. That keeps a link cycle from recursing
        // forever; a link to a regular file is still collected.
        const auto status = fs::symlink_status(entry, statusError);
        if (statusError || !fs::is_directory(status)) {
            if (mayHoldABook(entry)) collected.bookFiles.push_back(entry);
        } else if (holdsCalibreDatabase(entry)) {
            collected.calibreLibraries.push_back(entry);
        } else {
            walk(entry, collected);
        }
    }
}

}  // namespace

ImportPipeline::Collected ImportPipeline::collectFiles(const std::vector<fs::path>& chosen) {
    Collected collected;
    for (const auto& url : chosen) {
        std::error_code ec;
        // Unlike in walk(), links are followed and hidden names accepted, because these items were
        // chosen directly. Items that are gone or can't be examined are left out silently.
        const auto status = fs::status(url, ec);
        if (ec || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            if (fs::is_regular_file(status)) collected.bookFiles.push_back(url);  // the others fail as no file
        } else if (holdsCalibreDatabase(url)) {
            collected.calibreLibraries.push_back(url);
        } else {
            walk(url, collected);
        }
    }
    return collected;
}

std::vector<ImportOffer> ImportPipeline::makeOffers(const std::vector<fs::path>& files) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::vector<ImportOffer::File>> groups;
    for (const auto& url : files) {
        const std::string format = BookExtensions::lowerExtension(url);
        if (!BookExtensions::contains(format)) continue;
        if (url.filename().string().starts_with(".tomery-")) continue;
        // The key is the path without its last extension, normalized as text and in lower case:
        // "/b/Emma.epub" and "/b/x/../emma.PDF" both give "/b/emma" and become one book. The
        // folder is part of the key, so equal names in different folders stay apart.
        const std::string key = metadata::text::toLower(fs::path(url).replace_extension().lexically_normal().string());
        auto [group, inserted] = groups.try_emplace(key);
        // The map has no order of its own; keys remembers the order in which books first appeared,
        // and the offers follow it.
        if (inserted) keys.push_back(key);
        auto& members = group->second;
        // The first file of a format wins: after "Emma.epub", an "emma.EPUB" in the same folder is
        // dropped.
        if (std::none_of(members.begin(), members.end(), [&](const auto& f) { return f.format == format; }))
            members.push_back({format, url});
    }
    // A format's rank is its position in BookExtensions::all, so the order of that list decides
    // the order of an offer's files.
    const auto rank = [](const std::string& format) {
        return std::find(BookExtensions::all.begin(), BookExtensions::all.end(), format) - BookExtensions::all.begin();
    };
    std::vector<ImportOffer> offers;
    offers.reserve(keys.size());
    for (const auto& key : keys) {
        // Each key is in keys once, so its group can be moved out. No group is empty, since the
        // file that creates one is also its first member.
        auto members = std::move(groups[key]);
        std::stable_sort(members.begin(), members.end(),
                         [&](const auto& a, const auto& b) { return rank(a.format) < rank(b.format); });
        offers.push_back({"added:" + metadata::text::randomUUID(), std::move(members), std::nullopt, std::nullopt,
                          std::nullopt});
    }
    return offers;
}

}  // namespace tomery::libraryfs
