#pragma once
// Our own desktop search index: one SQLite file per index name, "<data dir>/Search/<name>.sqlite" (WAL), that the
// indexer writes and the desktop's search provider reads. Items are keyed "book.<id>"; their title, authors,
// series, keywords and summary go into a full-text table ("unicode61 remove_diacritics 2"); one row keeps the
// client-state token. Every call is one transaction, and the calls that change the index take turns on one lock.
//
// Reader opens a file read-only for searching: every word of the text must begin a word of the item (each is
// quoted, so FTS5 syntax in it is plain text), best matches first by bm25 with the title weighted up.
#include "LibraryFS/Engine/SpotlightSetup.hpp"
#include "Spotlight/AsyncLock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {
class DatabaseQueue;
}

namespace tomery::spotlight {

class LocalSearchIndex final : public libraryfs::SpotlightIndexing {
public:
    static constexpr std::string_view libraryName = "org.quennet.tomery.library";
    static constexpr int resultLimit = 20;

    // Letters, digits, ".", "-" and "_", not beginning with "." : a name that can't leave the Search folder.
    static bool isValidName(std::string_view name);
    // "<data dir>/Search/<name>.sqlite".
    static std::filesystem::path fileFor(const std::filesystem::path& dataDirectory, std::string_view name);
    // Opens (making the folder, the file and its tables when needed) the index of that name.
    static std::expected<std::shared_ptr<LocalSearchIndex>, std::string> open(const std::filesystem::path& dataDirectory,
                                                                              std::string_view name);

    libraryfs::SpotlightResult<void> index(const std::vector<libraryfs::SpotlightItem>& items) override;
    libraryfs::SpotlightResult<void> remove(const std::vector<std::int64_t>& bookIDs) override;
    libraryfs::SpotlightResult<void> removeAll() override;
    libraryfs::SpotlightResult<std::optional<std::string>> lastToken() override;
    libraryfs::SpotlightResult<void> setToken(const std::string& token) override;
    libraryfs::SpotlightResult<std::int64_t> count() override;

    // One item as a search result shows it.
    struct Found {
        std::string identifier;  // "book.<id>"
        std::string title;
        std::string description;  // SpotlightItem::itemDescription
        std::optional<std::string> thumbnail;
        bool operator==(const Found&) const = default;
    };

    // The FTS5 query for a search text: each whitespace-separated word quoted (quotes doubled) as a prefix, all
    // required; empty when the text has no word.
    static std::string matchExpression(std::string_view text);

    class Reader {
    public:
        static std::expected<Reader, std::string> open(const std::filesystem::path& file);
        // At most `limit` items matching every word of the text, best first.
        std::expected<std::vector<Found>, std::string> search(std::string_view text, int limit = resultLimit) const;
        // The items of these identifiers, in the given order; unknown ones are left out.
        std::expected<std::vector<Found>, std::string> items(const std::vector<std::string>& identifiers) const;

    private:
        explicit Reader(std::shared_ptr<catalog::DatabaseQueue> database) : database_(std::move(database)) {}
        std::shared_ptr<catalog::DatabaseQueue> database_;
    };

private:
    explicit LocalSearchIndex(std::shared_ptr<catalog::DatabaseQueue> database) : database_(std::move(database)) {}

    std::shared_ptr<catalog::DatabaseQueue> database_;
    AsyncLock batches_;
};

}  // namespace tomery::spotlight
