#include "Spotlight/LocalSearchIndex.hpp"

#include "Catalog/Database/DatabaseQueue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace tomery::spotlight {

using catalog::Connection;
using catalog::DbResult;
using libraryfs::SpotlightResult;

namespace {

// The item rows hold the searched texts too; the full-text table indexes them without a copy of its own (external
// content), so each text is written once. A row's full-text entry is deleted with the row's stored texts. An
// identifier is found by its book id ("book.<id>"), so it needs no index of its own.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS "items" (
  "bookID" INTEGER PRIMARY KEY,
  "identifier" TEXT NOT NULL,
  "title" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "thumbnail" TEXT,
  "contentType" TEXT NOT NULL,
  "added" REAL NOT NULL,
  "authors" TEXT NOT NULL,
  "series" TEXT NOT NULL,
  "keywords" TEXT NOT NULL,
  "summary" TEXT NOT NULL
) STRICT;
CREATE VIRTUAL TABLE IF NOT EXISTS "itemsFTS" USING fts5(
  "title", "authors", "series", "keywords", "summary", content = 'items', content_rowid = 'bookID',
  tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS "clientState" (
  "id" INTEGER PRIMARY KEY CHECK ("id" = 1),
  "token" TEXT
) STRICT;
)sql";

// The file's user_version names its layout. An index of an earlier layout starts again empty and without a token,
// so that the indexer builds it afresh.
constexpr int layoutVersion = 2;
constexpr const char* hasTables = "SELECT count(*) FROM sqlite_schema WHERE \"name\" = 'items'";
constexpr const char* dropEarlierLayout = R"sql(
DROP TABLE IF EXISTS "itemsFTS";
DROP TABLE IF EXISTS "items";
DROP TABLE IF EXISTS "clientState";
)sql";

// How the full-text table merges its segments (each commit adds one). While the index has no token it is being
// built (the indexer builds an index without one before anything else): its segments are not merged then, so each
// word is written out once, not once more per level of merging; searching a few hundred segments costs a few
// milliseconds. Once built, each commit merges a little, in proportion to what it wrote, so the build's segments
// merge bit by bit and never all at once (only a thousand segments on one level are merged in one go).
constexpr const char* mergeLimit = "INSERT INTO \"itemsFTS\" (\"itemsFTS\", rank) VALUES ('crisismerge', 1000)";
constexpr const char* usualMerging = "INSERT INTO \"itemsFTS\" (\"itemsFTS\", rank) VALUES ('automerge', 4)";
constexpr const char* buildMerging = "INSERT INTO \"itemsFTS\" (\"itemsFTS\", rank) VALUES ('automerge', 0)";
constexpr const char* hasToken = "SELECT count(*) FROM \"clientState\" WHERE \"token\" <> ''";

// bm25 weights of the full-text columns: the title counts most.
constexpr const char* ranking = "bm25(\"itemsFTS\", 10.0, 3.0, 3.0, 2.0, 1.0)";

// The words with ", " between them, in `text` (whose room is kept from item to item).
void joinInto(std::string& text, const std::vector<std::string>& words) {
    text.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) text += ", ";
        text += words[i];
    }
}

template <class T>
SpotlightResult<T> fromDatabase(DbResult<T> result) {
    if (!result) return std::unexpected(result.error().description());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

DbResult<std::vector<LocalSearchIndex::Found>> foundRows(Connection& c, std::string_view sql,
                                                         const catalog::Arguments& arguments) {
    std::vector<LocalSearchIndex::Found> found;
    auto status = c.forEachRow(sql, arguments, [&](const catalog::Row& row) -> DbResult<void> {
        catalog::RowDecoder d(row);
        LocalSearchIndex::Found item{d.required<std::string>("identifier"), d.required<std::string>("title"),
                                     d.required<std::string>("description"), d.optional<std::string>("thumbnail")};
        if (auto s = d.finish(); !s) return s;
        found.push_back(std::move(item));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return found;
}

// The rows and full-text entries of the books, a statement for each table.
std::string idList(const std::vector<std::int64_t>& bookIDs) {
    std::string list = "[";
    for (std::size_t i = 0; i < bookIDs.size(); ++i) list += (i ? "," : "") + std::to_string(bookIDs[i]);
    return list + "]";
}

DbResult<void> removeItems(Connection& c, const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty()) return {};
    // Most often (always in a build) none of them is there yet: no item between the lowest and the highest.
    const auto [lowest, highest] = std::minmax_element(bookIDs.begin(), bookIDs.end());
    auto present = c.fetchValue<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM \"items\" WHERE \"bookID\" BETWEEN ? AND ?)", {*lowest, *highest});
    if (!present) return std::unexpected(present.error());
    if (present->value_or(0) == 0) return {};
    const auto list = idList(bookIDs);
    if (auto s = c.execute("INSERT INTO \"itemsFTS\" (\"itemsFTS\", rowid, \"title\", \"authors\", \"series\", "
                           "\"keywords\", \"summary\") SELECT 'delete', \"bookID\", \"title\", \"authors\", "
                           "\"series\", \"keywords\", \"summary\" FROM \"items\" WHERE \"bookID\" IN "
                           "(SELECT \"value\" FROM json_each(?))",
                           {list});
        !s)
        return s;
    return c.execute("DELETE FROM \"items\" WHERE \"bookID\" IN (SELECT \"value\" FROM json_each(?))", {list});
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool LocalSearchIndex::isValidName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::filesystem::path LocalSearchIndex::fileFor(const std::filesystem::path& dataDirectory, std::string_view name) {
    return dataDirectory / "Search" / (std::string(name) + ".sqlite");
}

std::expected<std::shared_ptr<LocalSearchIndex>, std::string> LocalSearchIndex::open(
    const std::filesystem::path& dataDirectory, std::string_view name) {
    if (!isValidName(name)) return std::unexpected(fmt::format("“{}” can't name a search index.", name));
    const auto file = fileFor(dataDirectory, name);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // The index can always be built again from the catalog: a commit waits for no disk sync (WAL keeps the file
    // whole; a crash loses at most the last commits, and the token tells the indexer to build afresh).
    catalog::DatabaseConfiguration configuration;
    configuration.prepareSteps.push_back("PRAGMA synchronous = NORMAL");
    auto database = catalog::DatabaseQueue::open(file.string(), configuration);
    if (!database) return std::unexpected(database.error().description());
    auto prepared = (*database)->writeWithoutTransaction([](Connection& c) -> DbResult<void> {
        auto mode = c.fetchValue<std::string>("PRAGMA journal_mode = WAL");
        if (!mode) return std::unexpected(mode.error());
        auto tables = c.fetchValue<std::int64_t>(hasTables);
        if (!tables) return std::unexpected(tables.error());
        auto version = c.fetchValue<std::int64_t>("PRAGMA user_version");
        if (!version) return std::unexpected(version.error());
        if (tables->value_or(0) > 0 && version->value_or(0) != layoutVersion)
            if (auto s = c.executeScript(dropEarlierLayout); !s) return s;
        if (auto s = c.executeScript(schema); !s) return s;
        if (auto s = c.executeScript(fmt::format("PRAGMA user_version = {}", layoutVersion)); !s) return s;
        auto token = c.fetchValue<std::int64_t>(hasToken);
        if (!token) return std::unexpected(token.error());
        if (auto s = c.execute(mergeLimit); !s) return s;
        return c.execute(token->value_or(0) > 0 ? usualMerging : buildMerging);
    });
    if (!prepared) return std::unexpected(prepared.error().description());
    return std::shared_ptr<LocalSearchIndex>(new LocalSearchIndex(std::move(*database)));
}

SpotlightResult<void> LocalSearchIndex::index(const std::vector<libraryfs::SpotlightItem>& items) {
    if (items.empty()) return {};
    // A book given twice keeps its last item.
    std::unordered_map<std::int64_t, std::size_t> last;
    for (std::size_t i = 0; i < items.size(); ++i) last[items[i].bookID] = i;
    std::vector<const libraryfs::SpotlightItem*> kept;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (last[items[i].bookID] == i) {
            kept.push_back(&items[i]);
            ids.push_back(items[i].bookID);
        }
    return batches_.withLock([&] {
        return fromDatabase(database_->write([&](Connection& c) -> DbResult<void> {
            // The batch's old entries go first, in one statement each: every statement that writes the full-text
            // table between its inserts makes it write out what it holds so far, one small segment per item.
            if (auto s = removeItems(c, ids); !s) return s;
            auto insert = c.cachedStatement(
                "INSERT INTO \"items\" (\"bookID\", \"identifier\", \"title\", \"description\", \"thumbnail\", "
                "\"contentType\", \"added\", \"authors\", \"series\", \"keywords\", \"summary\") "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            if (!insert) return std::unexpected(insert.error());
            auto& statement = **insert;
            std::string identifier, description, thumbnail, authors, keywords;
            for (const auto* given : kept) {
                const auto& item = *given;
                identifier = item.identifier();
                description = item.itemDescription();
                if (item.thumbnail) thumbnail = item.thumbnail->string();
                joinInto(authors, item.authors);
                joinInto(keywords, item.keywords);
                // The texts are bound where they are: they stay put until the insert has run.
                statement.reset();
                const std::string_view none = "";  // empty text, not NULL
                const std::string_view texts[] = {identifier, item.title, description, item.contentType, authors,
                                                  item.series ? std::string_view(*item.series) : none, keywords,
                                                  item.summary ? std::string_view(*item.summary) : none};
                constexpr int textParameters[] = {2, 3, 4, 6, 8, 9, 10, 11};
                for (std::size_t i = 0; i < std::size(texts); ++i)
                    if (auto s = statement.bindTextInPlace(textParameters[i], texts[i]); !s) return s;
                if (auto s = statement.bind(1, item.bookID); !s) return s;
                if (auto s = item.thumbnail ? statement.bindTextInPlace(5, thumbnail) : statement.bind(5, nullptr); !s)
                    return s;
                if (auto s = statement.bind(7, item.added); !s) return s;
                if (auto s = statement.run(); !s) return s;
            }
            // The texts as just stored, in one statement.
            if (auto s = c.execute("INSERT INTO \"itemsFTS\" (rowid, \"title\", \"authors\", \"series\", "
                                   "\"keywords\", \"summary\") SELECT \"bookID\", \"title\", \"authors\", "
                                   "\"series\", \"keywords\", \"summary\" FROM \"items\" WHERE \"bookID\" IN "
                                   "(SELECT \"value\" FROM json_each(?))",
                                   {idList(ids)});
                !s)
                return s;
            return {};
        }));
    });
}

SpotlightResult<void> LocalSearchIndex::remove(const std::vector<std::int64_t>& bookIDs) {
    if (bookIDs.empty()) return {};
    return batches_.withLock([&] {
        return fromDatabase(database_->write([&](Connection& c) -> DbResult<void> {
            return removeItems(c, bookIDs);
        }));
    });
}

SpotlightResult<void> LocalSearchIndex::removeAll() {
    return batches_.withLock([&] {
        return fromDatabase(database_->write([](Connection& c) -> DbResult<void> {
            if (auto s = c.execute("DELETE FROM \"items\""); !s) return s;
            if (auto s = c.execute("INSERT INTO \"itemsFTS\" (\"itemsFTS\") VALUES ('delete-all')"); !s) return s;
            if (auto s = c.execute("DELETE FROM \"clientState\""); !s) return s;
            return c.execute(buildMerging);
        }));
    });
}

SpotlightResult<std::optional<std::string>> LocalSearchIndex::lastToken() {
    return batches_.withLock([&] {
        return fromDatabase(database_->read([](Connection& c) -> DbResult<std::optional<std::string>> {
            auto token = c.fetchValue<std::string>("SELECT \"token\" FROM \"clientState\" WHERE \"id\" = 1");
            if (!token) return std::unexpected(token.error());
            if (*token && (*token)->empty()) return std::optional<std::string>{};
            return *token;
        }));
    });
}

SpotlightResult<void> LocalSearchIndex::setToken(const std::string& token) {
    return batches_.withLock([&] {
        return fromDatabase(database_->write([&](Connection& c) -> DbResult<void> {
            auto built = c.fetchValue<std::int64_t>(hasToken);
            if (!built) return std::unexpected(built.error());
            if (built->value_or(0) == 0)
                if (auto s = c.execute(usualMerging); !s) return s;
            return c.execute("INSERT OR REPLACE INTO \"clientState\" (\"id\", \"token\") VALUES (1, ?)", {token});
        }));
    });
}

SpotlightResult<std::int64_t> LocalSearchIndex::count() {
    return fromDatabase(database_->read([](Connection& c) -> DbResult<std::int64_t> {
        auto count = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"items\"");
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    }));
}

std::string LocalSearchIndex::matchExpression(std::string_view text) {
    std::string expression;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSpace(text[at])) ++at;
        const auto start = at;
        while (at < text.size() && !isSpace(text[at])) ++at;
        if (at == start) break;
        std::string term;
        for (const char c : text.substr(start, at - start)) term += c == '"' ? std::string("\"\"") : std::string(1, c);
        expression += (expression.empty() ? "\"" : " \"") + term + "\"*";
    }
    return expression;
}

std::expected<LocalSearchIndex::Reader, std::string> LocalSearchIndex::Reader::open(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::unexpected(fmt::format("There is no index at {}.", file.string()));
    catalog::DatabaseConfiguration configuration;
    configuration.readOnly = true;
    configuration.foreignKeys = false;
    auto database = catalog::DatabaseQueue::open(file.string(), configuration);
    if (!database) return std::unexpected(database.error().description());
    return Reader(std::move(*database));
}

std::expected<std::vector<LocalSearchIndex::Found>, std::string> LocalSearchIndex::Reader::search(std::string_view text,
                                                                                                int limit) const {
    const auto expression = matchExpression(text);
    if (expression.empty()) return std::vector<Found>{};
    auto found = database_->read([&](Connection& c) {
        return foundRows(c,
                         std::string("SELECT \"i\".\"identifier\", \"i\".\"title\", \"i\".\"description\", "
                                     "\"i\".\"thumbnail\" FROM \"itemsFTS\" JOIN \"items\" AS \"i\" ON \"i\".\"bookID\" = "
                                     "\"itemsFTS\".rowid WHERE \"itemsFTS\" MATCH ? ORDER BY ") +
                             ranking + ", \"i\".\"bookID\" LIMIT ?",
                         {expression, limit});
    });
    if (!found) return std::unexpected(found.error().description());
    return std::move(*found);
}

std::expected<std::vector<LocalSearchIndex::Found>, std::string> LocalSearchIndex::Reader::items(
    const std::vector<std::string>& identifiers) const {
    std::vector<Found> found;
    for (const auto& identifier : identifiers) {
        const auto bookID = libraryfs::SpotlightItem::bookIDFrom(identifier);
        if (!bookID) continue;
        auto rows = database_->read([&](Connection& c) {
            return foundRows(c,
                             "SELECT \"identifier\", \"title\", \"description\", \"thumbnail\" FROM \"items\" "
                             "WHERE \"bookID\" = ? AND \"identifier\" = ?",
                             {*bookID, identifier});
        });
        if (!rows) return std::unexpected(rows.error().description());
        for (auto& row : *rows) found.push_back(std::move(row));
    }
    return found;
}

}  // namespace tomery::spotlight
