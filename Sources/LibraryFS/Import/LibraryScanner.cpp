/*
 * Walks a folder tree without recursion and gathers regular files with the extension epub, along
 * with the newest sidecar time of each folder. The two are joined after the walk, because in name
 * order a sidecar may come after the book it belongs to. A subfolder that can't be read is passed
 * over and clears the result's complete flag, while an unreadable root ends the scan at once with
 * an empty result.
 */
#include "LibraryFS/Import/LibraryScanner.hpp"

#include "LibraryFS/Import/BookExtensions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

namespace tomery::libraryfs {

namespace {

struct Entry {
    std::filesystem::path path;
};

// The folder's entries, hidden ones left out, sorted by name; none when the folder can't be read.
std::optional<std::vector<Entry>> readFolder(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<Entry> entries;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call, since the work in the loop body may set it too.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.empty() && name.front() != '.') entries.push_back({folder / name});
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::ranges::sort(entries, {}, [](const Entry& e) { return e.path.filename().string(); });
    return entries;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

LibraryScanner::Result LibraryScanner::scan(const std::filesystem::path& root) {
    Result result;
    struct stat rootInfo {};
    if (::stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) return result;

    bool complete = true;
    std::unordered_map<std::string, double> newestSidecar;
    struct Book {
        std::string path;
        std::string folder;
        catalog::FileStamp stamp;
    };
    std::vector<Book> books;

    // Depth first: a folder's entries in name order, each subfolder walked where it comes.
    std::vector<std::vector<Entry>> stack;
    // Runs in step with `stack`: the index of the next entry to visit at each depth. Both are
    // pushed and popped together.
    std::vector<std::size_t> next;
    auto top = readFolder(root);
    if (!top) return result;
    stack.push_back(std::move(*top));
    next.push_back(0);
    while (!stack.empty()) {
        if (next.back() == stack.back().size()) {
            stack.pop_back();
            next.pop_back();
            continue;
        }
        const Entry entry = stack.back()[next.back()++];

        struct stat info {};
        if (::lstat(entry.path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            auto children = readFolder(entry.path);
            if (!children) {
                complete = false;
                continue;
            }
            stack.push_back(std::move(*children));
            next.push_back(0);
            continue;
        }
        const std::string name = lowered(entry.path.filename().string());
        const bool isBook = BookExtensions::lowerExtension(entry.path) == "epub";
        const bool isSidecar = name == "metadata.opf" || name == "cover.jpg";
        if ((!isBook && !isSidecar) || !S_ISREG(info.st_mode)) continue;

        const double time = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        std::string folder = entry.path.parent_path().string();
        if (isBook) {
            books.push_back({entry.path.string(), std::move(folder), {static_cast<std::int64_t>(info.st_size), time}});
        } else {
            // The first sidecar of a folder sets the time and a later one can only raise it.
            auto [at, added] = newestSidecar.try_emplace(std::move(folder), time);
            if (!added) at->second = std::max(at->second, time);
        }
    }

    // With a book file from time 100 and a cover.jpg from 250 the stamp says 250, so replacing the
    // cover alone makes the book look changed. A sidecar from 50 leaves it at 100.
    for (Book& book : books) {
        if (auto sidecar = newestSidecar.find(book.folder); sidecar != newestSidecar.end())
            book.stamp.modified = std::max(book.stamp.modified, sidecar->second);
        result.books.push_back({std::move(book.path), book.stamp});
    }
    result.complete = complete;
    return result;
}

}  // namespace tomery::libraryfs
