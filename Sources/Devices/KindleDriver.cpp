/*
 * Builds the list of books on a mounted Kindle from its files alone. books() gathers the book
 * paths, then for each one takes title and author from titleAndAuthor and reading progress from
 * sidecarProgress, and joins them into a DeviceFile. No state is kept between calls. Folders are
 * read with error codes instead of exceptions, so one that can't be read shortens the result and
 * doesn't end the listing.
 */
#include "Devices/KindleDriver.hpp"

#include "Metadata/MOBIFile.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tomery::devices {

namespace fs = std::filesystem;
namespace text = metadata::text;

namespace {

constexpr std::array<std::string_view, 8> bookExtensions = {"kfx", "azw3", "azw", "mobi", "prc", "pdf", "txt", "azw4"};
// The extensions whose files titleAndAuthor opens for a header; the other book files are named
// from their file name without being read for it.
constexpr std::array<std::string_view, 4> mobiExtensions = {"mobi", "azw", "azw3", "prc"};
// The order is the priority sidecarProgress follows.
constexpr std::array<std::string_view, 3> sidecarExtensions = {"yjf", "azw3f", "mbs"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The extension without its period, lower-cased.
std::string lowerExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return text::toLower(extension);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An underscore and ten capital letters or digits at the end of the name.
bool hasStoreSuffix(std::string_view name) {
    // The length test comes first so the index can't wrap below zero. "The_Sea_B00ABCDEFG" has 18
    // characters, so the underscore is looked for at index 7.
    if (name.size() < 11 || name[name.size() - 11] != '_') return false;
    return std::all_of(name.end() - 10, name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Spaces and tabs (not line breaks) trimmed from both ends.
std::string trimmed(std::string_view text) { return std::string(text::trim(text, /*newlines=*/false)); }

// Goes down recursively with an error code for each level: a subfolder that fails ends only its
// own walk, and the books found so far stay in the list.
void collectBooks(const fs::path& folder, std::vector<fs::path>& found) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (name.empty() || name.front() == '.') continue;  // hidden entries and "._" companions
        std::error_code typeError;
        // A linked folder isn't entered, since a link to a parent folder would make the recursion
        // endless.
        const bool isFolder = it->is_directory(typeError) && !it->is_symlink(typeError);
        if (isFolder) {
            if (lowerExtension(path) != "sdr") collectBooks(path, found);
            continue;
        }
        if (contains(bookExtensions, lowerExtension(path))) found.push_back(path);
    }
}

}  // namespace

bool KindleDriver::recognises(const fs::path& root) const {
    std::error_code error;
    if (!fs::is_directory(root / "documents", error)) return false;
    if (text::toLower(root.filename().string()).find("kindle") != std::string::npos) return true;
    // Looks at the entry itself without following a link; a missing file simply gives false.
    return fs::exists(fs::symlink_status(root / "system" / "version.txt", error));
}

std::string KindleDriver::model(const fs::path&) const { return "Kindle"; }

fs::path KindleDriver::booksFolder(const fs::path& root) const { return root / "documents"; }

std::vector<fs::path> KindleDriver::bookFiles(const fs::path& booksFolder) {
    std::vector<fs::path> found;
    collectBooks(booksFolder, found);
    // Directory order is unspecified, so sorting makes the result repeatable. Comparing native
    // strings differs from comparing paths, which goes part by part: here "a-b" comes before
    // "a/b", as "-" is the smaller byte.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

std::pair<std::string, std::string> KindleDriver::titleAndAuthor(const fs::path& file) {
    if (contains(mobiExtensions, lowerExtension(file))) {
        // Title and authors come from the same source: with a header title, missing authors stay
        // empty and aren't filled from the file name. An unreadable header or empty title falls
        // through to the name.
        if (const auto details = metadata::MOBIFile::readMetadata(file); details && details->title &&
                                                                          !details->title->empty()) {
            std::string authors;
            for (const auto& author : details->authors) {
                if (!authors.empty()) authors += " & ";
                authors += author.name;
            }
            return {*details->title, authors};
        }
    }
    return titleAndAuthorOfName(file.stem().string());
}

std::pair<std::string, std::string> KindleDriver::titleAndAuthorOfName(std::string_view fileStem) {
    std::string name(fileStem);
    // Underscores become spaces only in store names, and before the split, so
    // "Sea_-_Ann_Lee_B00ABCDEFG" turns into "Sea - Ann Lee" and still gives an author. Other names
    // keep their underscores.
    if (hasStoreSuffix(name)) {
        name.resize(name.size() - 11);
        std::replace(name.begin(), name.end(), '_', ' ');
    }
    // Split at every " - " from the left; the last part is the author, the rest (joined again) the title.
    constexpr std::string_view separator = " - ";
    std::size_t lastPart = std::string::npos;
    // Searching on from behind each match keeps separators from overlapping, which a search from
    // the right wouldn't: "A - - B" gives the title "A" and the author "- B".
    for (auto at = name.find(separator); at != std::string::npos; at = name.find(separator, at + separator.size()))
        lastPart = at;
    if (lastPart == std::string::npos) return {trimmed(name), {}};
    const std::string_view whole(name);
    return {trimmed(whole.substr(0, lastPart)), trimmed(whole.substr(lastPart + separator.size()))};
}

std::optional<KRDS::Progress> KindleDriver::sidecarProgress(const fs::path& file) {
    fs::path sidecar = file;
    // Only the last extension is replaced: "Sea.v2.azw3" looks in "Sea.v2.sdr" beside the book.
    sidecar.replace_extension("sdr");
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(sidecar, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    // Extensions form the outer loop so that their priority wins over directory order. An entry
    // that yields no progress is passed over for the next.
    for (const auto extension : sidecarExtensions) {
        for (const auto& entry : entries) {
            if (lowerExtension(entry) != extension || startsWith(entry.filename().string(), "._")) continue;
            if (auto progress = KRDS::progress(entry)) return progress;
        }
    }
    return std::nullopt;
}

std::vector<libraryfs::DeviceFile> KindleDriver::books(const libraryfs::MountedDevice& device,
                                                       std::stop_token stop) const {
    // The closing slash keeps a sibling such as "Downloads2" from matching. Both sides are
    // normalised because the comparison is purely textual.
    const std::string storePrefix = (device.booksFolder / "Downloads").lexically_normal().string() + "/";
    std::vector<libraryfs::DeviceFile> books;
    for (const auto& file : bookFiles(device.booksFolder)) {
        // A stop returns the books read so far, so the caller must check its token to tell a
        // partial list from a full one.
        if (stop.stop_requested()) break;
        auto [title, author] = titleAndAuthor(file);
        const auto progress = sidecarProgress(file);
        libraryfs::DeviceFile book;
        book.path = device.relativePath(file);
        book.title = std::move(title);
        book.author = std::move(author);
        if (progress) {
            book.fraction = progress->fraction;
            book.lastReadAt = progress->lastReadAt;
        }
        book.fromStore = file.lexically_normal().string().starts_with(storePrefix);
        books.push_back(std::move(book));
    }
    return books;
}

}  // namespace tomery::devices
