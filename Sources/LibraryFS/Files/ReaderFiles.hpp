#pragma once
// What the built-in reader asks of the library: which of a book's files to open (copy-protected files refused), the
// bytes of that file, the bytes of the reader's own web files (never from outside their folder), and the MIME type
// of each response. The reader serves the book only through the path `readable` answers, never one from the page.
// Holds no mutable state; every call may run on any thread at once, and blocks while it reads files.
#include "Catalog/Stores/BookStore.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::libraryfs {

class ReaderFiles {
public:
    // The formats the reader opens, in the order it prefers them. PDF and plain text are never opened here.
    static constexpr std::array<std::string_view, 5> readableFormats{"epub", "azw3", "mobi", "fb2", "cbz"};
    // The largest book file served (1 GiB) and the largest reader resource (64 MiB).
    static constexpr std::uint64_t maxBookBytes = 1ull << 30;
    static constexpr std::uint64_t maxResourceBytes = 64ull << 20;

    struct Readable {
        std::string path;    // as the catalog stores it
        std::string format;  // the catalog's lower-case format name
        std::string fileName() const;
        bool operator==(const Readable&) const = default;
    };

    // No message of its own: the caller decides what the page sees.
    enum class Failure {
        outsideRoot,  // the requested path is empty or leaves its root folder
        notFound,     // the file can't be read
    };

    explicit ReaderFiles(std::shared_ptr<catalog::BookStore> books) : books_(std::move(books)) {}

    // The file the reader opens for a book: the preferred one (the file of the saved reading position) when it is
    // readable, else the first readable file in the order of `readableFormats`; protected files are passed over.
    // None when no file is left. Fails only with the error of reading the book's files.
    catalog::DbResult<std::optional<Readable>> readable(std::int64_t bookID,
                                                        const std::optional<std::string>& preferredPath) const;

    // Whether a MOBI/AZW3 file is encrypted, or an EPUB carries rights or encryption other than font obfuscation.
    // A file that can't be read or parsed counts as not protected.
    static bool isProtected(const std::filesystem::path& file, std::string_view format);

    // The whole file.
    static std::expected<std::string, Failure> bookData(const std::filesystem::path& path);

    // A file below the root, named by a request path (percent-encoded, relative to the root). The path is decoded,
    // its dot segments resolved and then its symbolic links; the file must lie inside the root at every step.
    static std::expected<std::string, Failure> readerResource(const std::filesystem::path& root,
                                                              std::string_view relativePath);

    // The content type for a file extension, in any letter case.
    static std::string_view mimeType(std::string_view extension);

private:
    std::shared_ptr<catalog::BookStore> books_;
};

}  // namespace tomery::libraryfs
