// Re-sorting: recomputing every book's sort keys in batches after the sort rules changed.
#include "Catalog/Settings/TextFolding.hpp"
#include "Catalog/Stores/BookStore.hpp"

namespace tomery::catalog {

namespace {

// The settings row that records which rules the stored sort keys follow; resortBatch writes it
// after its last batch and needsResort compares it with the current rules.
constexpr const char* sortKeysWrittenKey = "sortKeysWritten";

// The rules the stored keys follow; a missing or unreadable record counts as the defaults.
SortRules writtenRules(const std::unordered_map<std::string, std::string>& texts) {
    const auto found = texts.find(sortKeysWrittenKey);
    if (found == texts.end()) return SortRules{};
    return SortRules::parse(found->second).value_or(SortRules{});
}

}  // namespace

// Counts deleted and missing books too, which matches the rows that resortBatch walks through.
DbResult<std::int64_t> BookStore::bookCount() {
    return database_->read([](Connection& c) -> DbResult<std::int64_t> {
        auto count = c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\"");
        if (!count) return std::unexpected(count.error());
        return count->value_or(0);
    });
}

// Both sets of rules come from one reading of the settings, so they belong to the same moment.
DbResult<bool> BookStore::needsResort() {
    return database_->read([](Connection& c) -> DbResult<bool> {
        auto texts = settingsTexts(c);
        if (!texts) return std::unexpected(texts.error());
        return SortRules(*texts) != writtenRules(*texts);
    });
}

// Recomputes the keys of the next books by id, in a write of its own. The caller passes lastID
// back as after until finished is true. With limit 500, 1200 books take batches of 500, 500 and
// 200; 1000 books take a third, empty batch. The limit must be above zero, as an empty batch would
// otherwise never count as finished.
DbResult<ResortBatch> BookStore::resortBatch(std::int64_t after, std::int64_t limit,
                                             std::optional<SortRules> expected) {
    return database_->write([&](Connection& c) -> DbResult<ResortBatch> {
        auto texts = settingsTexts(c);
        if (!texts) return std::unexpected(texts.error());
        ResortBatch batch;
        // Read afresh for each batch, so a settings change between batches shows up here and can
        // be compared with expected.
        batch.rules = SortRules(*texts);
        // An empty batch then reports the position it was given instead of going back to the
        // start.
        batch.lastID = after;

        struct Change {
            std::int64_t id;
            std::string sortTitle;
            std::string authorSort;
        };
        // Changes are gathered first and written after the scan, so the table is not updated while
        // the query is still stepping through it.
        std::vector<Change> changes;
        auto status = c.forEachRow(
            "SELECT \"id\", \"title\", \"author\", \"authorLastNameSort\", \"sortTitle\", \"authorSort\" FROM \"books\"\n"
            "WHERE \"id\" > ? ORDER BY \"id\" LIMIT ?",
            {after, limit}, [&](const Row& row) -> DbResult<void> {
                auto id = row.get<std::int64_t>("id");
                auto title = row.get<std::string>("title");
                auto author = row.get<std::string>("author");
                // These three columns may be null, which is read as an empty key and not as an
                // error.
                auto lastNameSort = row.get<std::optional<std::string>>("authorLastNameSort");
                auto sortTitle = row.get<std::optional<std::string>>("sortTitle");
                auto authorSort = row.get<std::optional<std::string>>("authorSort");
                if (!id) return std::unexpected(id.error());
                if (!title) return std::unexpected(title.error());
                if (!author) return std::unexpected(author.error());
                if (!lastNameSort) return std::unexpected(lastNameSort.error());
                if (!sortTitle) return std::unexpected(sortTitle.error());
                if (!authorSort) return std::unexpected(authorSort.error());
                batch.lastID = *id;
                ++batch.count;
                // Under last-name order the author key is copied from authorLastNameSort, not
                // derived from the author text, because that column may hold the key of a custom
                // sort name.
                Change change{*id,
                              foldCaseAndDiacritics(batch.rules.ignoresArticles
                                                        ? SortRules::dropLeadingArticle(*title)
                                                        : *title),
                              batch.rules.authors == AuthorOrder::asWritten ? foldCaseAndDiacritics(*author)
                                                                            : lastNameSort->value_or("")};
                // Rows whose keys already fit are skipped, yet they still count towards the batch
                // and move lastID on.
                if (change.sortTitle != sortTitle->value_or("") || change.authorSort != authorSort->value_or(""))
                    changes.push_back(std::move(change));
                return {};
            });
        if (!status) return std::unexpected(status.error());
        for (const auto& change : changes)
            if (auto s = c.execute("UPDATE \"books\" SET \"sortTitle\" = ?, \"authorSort\" = ? WHERE \"id\" = ?",
                                   {change.sortTitle, change.authorSort, change.id});
                !s)
                return std::unexpected(s.error());
        batch.finished = batch.count < limit;
        // The record is written only once the last rows are done. If the rules now differ from
        // expected, earlier batches may have used other rules, so the record is left alone;
        // without expected there is no such check.
        if (batch.finished && (!expected || *expected == batch.rules))
            if (auto s = c.execute("INSERT INTO \"settings\"(\"key\", \"value\") VALUES (?, ?)\n"
                                   "ON CONFLICT(\"key\") DO UPDATE SET \"value\" = excluded.\"value\"",
                                   {std::string(sortKeysWrittenKey), batch.rules.settingText()});
                !s)
                return std::unexpected(s.error());
        return batch;
    });
}

}  // namespace tomery::catalog
