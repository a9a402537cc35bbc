/*
 * Applies detail edits, and their undoing, to lists of books in a series of short writes,
 * recording for each changed book what it held before. The entry points turn their input into a
 * common list of entries, and one loop feeds that list to the database chunk by chunk. Each chunk
 * loads the current rows, works out the difference per book and stages it in a batch, which
 * updates columns first and tag links after. The loaded rows are kept current in memory, so a
 * later entry for the same book builds on the earlier one. An undo takes the same path as an edit,
 * with its recorded values used as they are.
 */
#include "Catalog/Stores/BookStore.hpp"

#include "Catalog/Settings/TextFolding.hpp"
#include "Catalog/Stores/BookStoreSupport.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace tomery::catalog {

namespace {

namespace text = metadata::text;
using Clock = std::chrono::steady_clock;

// A chunk ends at whichever comes first: this many entries, the time limit below, or the total of
// description lengths.
constexpr std::size_t chunkEntries = 200;
constexpr auto chunkTimeLimit = std::chrono::milliseconds(35);
// Counted in characters of the stored descriptions. With descriptions of 20'000 each, thirteen add
// up to 260'000 and the chunk goes on; the fourteenth makes 280'000 and ends it.
constexpr std::int64_t chunkSummaryLimit = 262'144;
// Descriptions longer than this stay out of the books' full-text row, so rewriting them costs little.
constexpr std::int64_t indexedSummaryLength = 20'000;
// Books written per batch of statements; the chunk's time limit is checked between batches.
constexpr std::size_t batchBooks = 50;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Characters (code points) as SQLite's length() counts them.
std::int64_t characterCount(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", stored as C3 A9,
    // counts once.
    return std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
}

std::string lowered(std::string_view s) { return text::toLower(s); }

// Only the list's side is lowered here; the caller must pass the tag already lowered.
bool holdsIgnoringCase(const std::vector<std::string>& list, const std::string& loweredTag) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& t) { return lowered(t) == loweredTag; });
}

// Tags of `from` that have no tag equal to them, ignoring case, in `other`; in list order.
std::vector<std::string> tagsMissingFrom(const std::vector<std::string>& from, const std::vector<std::string>& other) {
    // Both sides are compared lowered, but the result keeps the spelling of `from`: {Sci-Fi, War}
    // against {sci-fi} gives {War}.
    std::unordered_set<std::string> others;
    for (const auto& t : other) others.insert(lowered(t));
    std::vector<std::string> missing;
    for (const auto& t : from)
        if (!others.contains(lowered(t))) missing.push_back(t);
    return missing;
}

// Descriptions are selected as NULL unless some entry sets one, which spares reading long texts;
// their length is still read because the chunk limit counts it. Deleted books yield no row, so
// edits pass them over. The ids arrive as a single JSON array parameter, which keeps the statement
// the same for any number of books.
std::string editRowsSQL(bool readsSummaries) {
    return fmt::format(
        "SELECT \"id\", \"title\", \"author\", \"authorSortName\", \"authorLastNameSort\", \"seriesName\", "
        "\"seriesIndex\", \"publisher\",\n"
        "  \"published\", \"language\", \"isbn\", {} AS \"summary\", length(\"summary\") AS \"summaryLength\", "
        "\"tagsText\",\n"
        "  \"isManaged\", \"path\"\n"
        "FROM \"books\" WHERE \"id\" IN (SELECT \"value\" FROM json_each(?)) AND \"deletedAt\" IS NULL",
        readsSummaries ? "\"summary\"" : "NULL");
}

// The columns one book's UPDATE sets, with their values.
class Assignments {
public:
    // Names and values stay parallel by position. A column set twice would appear twice, so
    // callers set each one at most once.
    void set(std::string_view column, DatabaseValue value) {
        columns_.emplace_back(column);
        values_.push_back(std::move(value));
    }
    bool empty() const { return columns_.empty(); }
    const std::vector<std::string>& columns() const { return columns_; }
    Arguments& values() { return values_; }

private:
    std::vector<std::string> columns_;
    Arguments values_;
};

}  // namespace

// The batch sets the books that change the same columns in one statement (see stagedUpdateSQL), then relinks their
// tags in the order they came.
class BookStore::EditBatch {
public:
    bool holds(std::int64_t id) const { return ids_.contains(id); }
    std::size_t size() const { return ids_.size(); }

    // The id must not be held already, since a group's statement should see a book once;
    // runEditChunk writes the batch first in that case. Books share a group only when their column
    // lists match in order too, which works because applyOne sets columns in a fixed order.
    void add(std::int64_t id, Assignments update, std::vector<std::string> oldTags,
             std::optional<std::vector<std::string>> newTags) {
        ids_.insert(id);
        auto group = std::find_if(groups_.begin(), groups_.end(),
                                  [&](const Group& g) { return g.columns == update.columns(); });
        if (group == groups_.end()) {
            groups_.push_back(Group{update.columns(), {}, 0});
            group = std::prev(groups_.end());
        }
        // Values are laid out flat, book after book. With the columns title and sortTitle, books 7
        // and 9 give 7, "A", "a", 9, "B", "b".
        group->values.emplace_back(id);
        for (auto& value : update.values()) group->values.push_back(std::move(value));
        ++group->books;
        if (newTags) relinks_.push_back(Relink{id, std::move(oldTags), std::move(*newTags)});
    }

    // Does nothing when the batch is empty. It empties itself only after each statement has
    // succeeded, and the same batch is then filled again.
    DbResult<void> write(Connection& c) {
        for (const auto& group : groups_)
            if (auto s = c.execute(support::stagedUpdateSQL(group.columns, group.books), group.values); !s) return s;
        for (const auto& relink : relinks_)
            if (auto s = relinkTags(c, relink.id, relink.oldTags, relink.newTags); !s) return s;
        ids_.clear();
        groups_.clear();
        relinks_.clear();
        return {};
    }

private:
    // `values` holds `books` times one more than the number of columns, because each book's id
    // comes ahead of its values.
    struct Group {
        std::vector<std::string> columns;
        Arguments values;  // per book: its id, then the values of the columns
        std::size_t books = 0;
    };
    // The old tags are those the book had just before this change, so the links can be altered by
    // difference.
    struct Relink {
        std::int64_t id;
        std::vector<std::string> oldTags, newTags;
    };

    std::unordered_set<std::int64_t> ids_;
    std::vector<Group> groups_;
    std::vector<Relink> relinks_;
};

// The entries all point at the caller's one edit instead of copying it, so that edit must outlive
// them.
std::vector<BookStore::EditEntry> BookStore::editEntries(const std::vector<std::int64_t>& bookIDs,
                                                          const DetailsEdit& edit) {
    std::vector<EditEntry> entries;
    entries.reserve(bookIDs.size());
    for (const auto id : bookIDs) entries.push_back(EditEntry{id, &edit, std::nullopt, false});
    return entries;
}

// Each entry points into `changes`, which must outlive the result. The final flag makes applyOne
// restore texts untrimmed, and the recorded last-name key is written back instead of being worked
// out again.
std::vector<BookStore::EditEntry> BookStore::undoEntries(const std::vector<DetailsUndo>& changes) {
    std::vector<EditEntry> entries;
    entries.reserve(changes.size());
    for (const auto& change : changes) entries.push_back(EditEntry{change.id, &change.edit, change.lastNameKey, true});
    return entries;
}

// Reduces the outcome to either a receipt or an error. On an error the receipt of the chunks
// already written is dropped; writeEdit and writeUndo return both.
DbResult<EditReceipt> BookStore::alone(EditWritten written) {
    if (written.error) return std::unexpected(std::move(*written.error));
    return std::move(written.receipt);
}

DbResult<EditReceipt> BookStore::edit(const std::vector<std::int64_t>& bookIDs, const DetailsEdit& edit,
                                      const EditProgress& progress, std::stop_token stop) {
    return alone(runEdit(editEntries(bookIDs, edit), progress, stop));
}

DbResult<EditReceipt> BookStore::undoEdit(const std::vector<DetailsUndo>& changes, const EditProgress& progress,
                                          std::stop_token stop) {
    return alone(runEdit(undoEntries(changes), progress, stop));
}

BookStore::EditWritten BookStore::writeEdit(const std::vector<std::int64_t>& bookIDs, const DetailsEdit& edit,
                                            const EditProgress& progress, std::stop_token stop) {
    return runEdit(editEntries(bookIDs, edit), progress, stop);
}

// The receipt of an undo records what the undo replaced, so passing that one back in applies the
// edit again.
BookStore::EditWritten BookStore::writeUndo(const EditReceipt& receipt, const EditProgress& progress,
                                            std::stop_token stop) {
    return runEdit(undoEntries(receipt.changes), progress, stop);
}

// Writes chunk after chunk and returns the receipt of those that succeeded, together with the
// error if one failed. An empty list or an early stop request gives an empty receipt and no error.
BookStore::EditWritten BookStore::runEdit(const std::vector<EditEntry>& entries, const EditProgress& progress,
                                          const std::stop_token& stop) {
    EditWritten written;
    auto& receipt = written.receipt;
    if (entries.empty() || stop.stop_requested()) return written;
    const bool readsSummaries =
        std::any_of(entries.begin(), entries.end(), [](const EditEntry& e) { return e.edit->summary.has_value(); });
    std::size_t position = 0;
    bool first = true;
    while (position < entries.size()) {
        // A slice is only an offer, as the chunk may handle fewer entries. If it handles 120 of
        // the first 200, the next slice starts at entry 120.
        const std::size_t count = std::min(chunkEntries, entries.size() - position);
        const bool last = position + count == entries.size();
        const auto slice = std::span<const EditEntry>(entries).subspan(position, count);
        auto chunk = database_->write(
            [&](Connection& c) { return runEditChunk(c, slice, first, last, readsSummaries); });
        if (!chunk) {
            written.error = std::move(chunk.error());
            return written;
        }
        std::move(chunk->changes.begin(), chunk->changes.end(), std::back_inserter(receipt.changes));
        // A chunk handles at least one entry of its non-empty slice, which guarantees that the
        // loop ends.
        position += chunk->handled;
        first = false;
        if (progress) progress(static_cast<std::int64_t>(position), chunk->took);
        // Checked after the chunk's changes have joined the receipt, so a stopped run can still be
        // undone in full.
        if (stop.stop_requested()) break;
    }
    return written;
}

DbResult<BookStore::EditChunk> BookStore::runEditChunk(Connection& c, std::span<const EditEntry> entries, bool first,
                                                       bool last, bool readsSummaries) {
    // Read inside the chunk's own write, so a settings change between two chunks applies from the
    // next one on.
    auto texts = settingsTexts(c);
    if (!texts) return std::unexpected(texts.error());
    const SortRules rules(*texts);

    const auto start = Clock::now();
    auto rows = editRows(c, entries, readsSummaries);
    if (!rows) return std::unexpected(rows.error());

    EditChunk chunk;
    EditBatch batch;
    std::int64_t summaries = 0;
    for (const auto& entry : entries) {
        // Counts entries without a row as well; otherwise a deleted or unknown book would be
        // offered again and hold up the loop.
        ++chunk.handled;
        if (auto it = rows->find(entry.id); it != rows->end()) {
            // A book listed twice is written before its second change is worked out from its new details.
            if (batch.holds(entry.id))
                if (auto s = batch.write(c); !s) return std::unexpected(s.error());
            // Copied first because applyOne replaces the row, and with it the length of a
            // description it rewrites.
            const std::int64_t summaryLength = it->second.summaryLength;
            if (auto change = applyOne(entry, it->second, rules, batch)) chunk.changes.push_back(std::move(*change));
            if (summaryLength <= indexedSummaryLength) summaries += summaryLength;
            if (batch.size() >= batchBooks)
                if (auto s = batch.write(c); !s) return std::unexpected(s.error());
        }
        // Tested after each entry, so even a slow first book is finished. Entries not reached are
        // left to the next chunk.
        if (summaries > chunkSummaryLimit || Clock::now() - start > chunkTimeLimit) break;
    }
    // The changes collected so far already name the books still waiting in the batch, so these
    // must be written before the chunk is returned.
    if (auto s = batch.write(c); !s) return std::unexpected(s.error());
    // One run raises the count at most twice: in its first chunk and in the one that finishes the
    // list, each only if it changed a book. The last slice may be cut short by a limit, hence the
    // test on handled entries.
    if (!chunk.changes.empty() && (first || (last && chunk.handled == entries.size()))) edits_->bump();
    chunk.took = Clock::now() - start;
    return chunk;
}

// Loads the current details keyed by id. Ids without a matching row are simply absent from the
// map, and an id listed twice has one row that both entries share.
DbResult<std::unordered_map<std::int64_t, BookStore::EditRow>> BookStore::editRows(
    Connection& c, std::span<const EditEntry> entries, bool readsSummaries) {
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    std::unordered_map<std::int64_t, EditRow> rows;
    auto status = c.forEachRow(editRowsSQL(readsSummaries), {support::idsJSON(ids)}, [&](const Row& row) -> DbResult<void> {
        RowDecoder d(row);
        EditRow r;
        r.id = d.required<std::int64_t>("id");
        r.title = d.required<std::string>("title");
        r.authors = splitAtEvery(d.required<std::string>("author"), " & ");
        r.authorSortName = d.optional<std::string>("authorSortName");
        r.lastNameKey = d.required<std::string>("authorLastNameSort");
        r.seriesName = d.optional<std::string>("seriesName");
        r.seriesIndex = d.optional<double>("seriesIndex");
        r.publisher = d.optional<std::string>("publisher");
        r.published = d.optional<std::string>("published");
        r.language = d.optional<std::string>("language");
        r.isbn = d.optional<std::string>("isbn");
        r.summary = d.optional<std::string>("summary");
        r.summaryLength = d.optional<std::int64_t>("summaryLength").value_or(0);
        r.tags = splitAtEvery(d.required<std::string>("tagsText"), ", ");
        const bool managed = d.required<bool>("isManaged");
        // Only managed EPUB books qualify, whatever the case of the extension. applyOne copies
        // this into "fileOutOfDate" when the book changes.
        r.writable = managed && support::lowercaseExtension(d.required<std::string>("path")) == "epub";
        // Decoding problems surface here, before the row is stored, so a half-decoded row never
        // reaches applyOne.
        if (auto s = d.finish(); !s) return s;
        rows.insert_or_assign(r.id, std::move(r));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return rows;
}

// Compares what the entry asks for with the row, stages only the columns that differ and returns
// the old values. With no difference it returns nothing and stages nothing.
std::optional<DetailsUndo> BookStore::applyOne(const EditEntry& entry, EditRow& row, const SortRules& rules,
                                               EditBatch& batch) {
    const DetailsEdit& e = *entry.edit;
    const bool restores = entry.restores;
    // A text the edit sets; an edit's texts are trimmed, an undo's restored as recorded.
    const auto given = [&](const std::string& s) { return restores ? s : std::string(text::trim(s)); };
    // The value an edit of an optional text asks for: none for a clear or a blank text.
    const auto wanted = [&](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        auto t = given(*s);
        if (!restores && t.empty()) return std::nullopt;
        return t;
    };

    Assignments update;
    DetailsEdit undo;
    // New values collect in this copy while `row` keeps the old ones, which the comparisons and
    // the undo still need.
    EditRow after = row;

    // Title and its sort key.
    if (e.title) {
        auto title = given(*e.title);
        // A blank title in an edit is ignored, because a title can't be cleared; an undo restores
        // even an empty one.
        if ((restores || !title.empty()) && title != row.title) {
            update.set("title", title);
            update.set("sortTitle",
                       foldCaseAndDiacritics(rules.ignoresArticles ? SortRules::dropLeadingArticle(title) : title));
            undo.title = row.title;
            after.title = std::move(title);
        }
    }

    // The author block: names, the first author's sort name and the two author keys.
    std::vector<std::string> names;
    if (e.authors) {
        // Blank names are dropped from an edit, so a list of blanks alone removes the authors.
        for (const auto& name : *e.authors) {
            auto n = given(name);
            if (restores || !n.empty()) names.push_back(std::move(n));
        }
    } else {
        names = row.authors;
    }
    std::optional<std::string> sortName;
    // A stored sort name belongs to the first author. When an edit says nothing about it, it
    // survives only if that author stays: going from "Ann Lee & Bo Day" to "Ann Lee" keeps it,
    // going to "Bo Day" drops it. An undo keeps it either way.
    if (!e.authorSortName) {
        const bool sameFirst = names.empty() ? row.authors.empty()
                                             : !row.authors.empty() && names.front() == row.authors.front();
        if (restores || sameFirst) sortName = row.authorSortName;
    } else {
        sortName = wanted(*e.authorSortName);
    }
    // A sort name equal to the derived form is stored as none, so an absent value means "derive it
    // from the first author".
    if (!restores && !names.empty() && sortName && *sortName == SortRules::lastNameFirst(names.front()))
        sortName.reset();
    // The recorded key counts too: an undo whose names already match still writes the block when
    // the key differs.
    const bool authorsWritten = !(names == row.authors && sortName == row.authorSortName &&
                                  (!entry.lastNameKey || *entry.lastNameKey == row.lastNameKey));
    if (authorsWritten) {
        // The recorded key wins, then the sort name, then the form derived from the first author.
        // Without authors or a recorded key it stays empty.
        std::string key;
        if (entry.lastNameKey)
            key = *entry.lastNameKey;
        else if (!names.empty())
            key = foldCaseAndDiacritics(sortName ? *sortName : SortRules::lastNameFirst(names.front()));
        const std::string authorText = joined(names, " & ");
        if (names != row.authors) update.set("author", authorText);
        update.set("authorSortName", sortName);
        update.set("authorLastNameSort", key);
        update.set("authorSort",
                   rules.authors == AuthorOrder::asWritten ? foldCaseAndDiacritics(authorText) : key);
        // Names and sort name are recorded together even if only one changed, so an undo does not
        // have to infer the other.
        undo.authors = row.authors;
        undo.authorSortName = row.authorSortName;
        after.authors = std::move(names);
        after.authorSortName = std::move(sortName);
        after.lastNameKey = std::move(key);
    }

    // Series and number. An edit that clears the series drops its number too; an undo restores each as recorded.
    {
        std::optional<std::string> series = row.seriesName;
        bool seriesCleared = false;
        if (e.series) {
            series = wanted(*e.series);
            seriesCleared = !series;
        }
        // An edit can't leave a number without a series: a number given for a book that has none
        // is dropped. Clearing the series of book 2 in "Dune" therefore empties both columns, and
        // each old value is recorded.
        std::optional<double> number;
        if (!e.seriesIndex)
            number = restores || !seriesCleared ? row.seriesIndex : std::nullopt;
        else if (*e.seriesIndex && (restores || series))
            number = **e.seriesIndex;
        if (series != row.seriesName) {
            update.set("seriesName", series);
            undo.series = row.seriesName;
            after.seriesName = std::move(series);
        }
        if (number != row.seriesIndex) {
            update.set("seriesIndex", number);
            undo.seriesIndex = row.seriesIndex;
            after.seriesIndex = number;
        }
    }

    // Plain texts.
    const auto plain = [&](std::string_view column, const std::optional<std::optional<std::string>>& field,
                           const std::optional<std::string>& stored, std::optional<std::optional<std::string>>& back,
                           std::optional<std::string>& now) {
        if (!field) return;
        auto value = wanted(*field);
        if (value == stored) return;
        update.set(column, value);
        // Assigning marks the field as present even when the stored value is null, so the undo
        // clears the column again instead of leaving it alone.
        back = stored;
        now = std::move(value);
    };
    plain("publisher", e.publisher, row.publisher, undo.publisher, after.publisher);
    plain("published", e.published, row.published, undo.published, after.published);
    plain("language", e.language, row.language, undo.language, after.language);
    plain("isbn", e.isbn, row.isbn, undo.isbn, after.isbn);
    plain("summary", e.summary, row.summary, undo.summary, after.summary);

    // Tags.
    std::vector<std::string> tags =
        e.tags ? (restores ? *e.tags : normalizedTags(*e.tags)) : row.tags;
    // Additions come after the replaced or current list and removals come last, so a tag in both
    // ends up removed: {War} with war and Sea added and WAR removed becomes {Sea}.
    for (auto& tag : normalizedTags(e.addTags))
        if (!holdsIgnoringCase(tags, lowered(tag))) tags.push_back(std::move(tag));
    if (!e.removeTags.empty()) {
        std::unordered_set<std::string> removed;
        for (const auto& tag : normalizedTags(e.removeTags)) removed.insert(lowered(tag));
        std::erase_if(tags, [&](const std::string& t) { return removed.contains(lowered(t)); });
    }
    // This comparison is exact, so a new order or a change of case rewrites "tagsText" even where
    // relinkTags finds no link to alter.
    const bool tagsChanged = tags != row.tags;
    if (tagsChanged) {
        update.set("tagsText", joined(tags, ", "));
        undo.tags = row.tags;
        after.tags = std::move(tags);
    }

    if (update.empty()) return std::nullopt;
    // Set only after the test for an empty update; any earlier and each entry would count as a
    // change.
    update.set("fileOutOfDate", row.writable);
    // Takes the old tags from `row`, so it has to run before the row is replaced below.
    batch.add(row.id, std::move(update), row.tags,
              tagsChanged ? std::optional<std::vector<std::string>>(after.tags) : std::nullopt);

    DetailsUndo change{row.id, std::move(undo), authorsWritten ? std::optional(row.lastNameKey) : std::nullopt};
    if (after.summary) after.summaryLength = characterCount(*after.summary);
    // The map's row now holds the new details, which a second entry for the same book in this
    // chunk is compared with.
    row = std::move(after);
    return change;
}

// Alters only the links that differ ignoring case: from {War, Sea} to {sea, Sky}, War is unlinked,
// Sky is linked and Sea keeps its link. A tag's own row stays even when its last book lets go of
// it.
DbResult<void> BookStore::relinkTags(Connection& c, std::int64_t bookID, const std::vector<std::string>& oldTags,
                                     const std::vector<std::string>& newTags) {
    for (const auto& name : tagsMissingFrom(oldTags, newTags))
        if (auto s = c.execute("DELETE FROM \"bookTags\" WHERE \"bookID\" = ? AND \"tagID\" = (SELECT \"id\" FROM "
                               "\"tags\" WHERE \"name\" = ?)",
                               {bookID, name});
            !s)
            return s;
    for (const auto& name : tagsMissingFrom(newTags, oldTags)) {
        // An existing tag makes this insert do nothing, so the link below finds the tag's id by
        // name and not from the insert.
        if (auto s = c.execute("INSERT OR IGNORE INTO \"tags\"(\"name\") VALUES (?)", {name}); !s) return s;
        if (auto s = c.execute("INSERT OR IGNORE INTO \"bookTags\"(\"bookID\", \"tagID\") SELECT ?, \"id\" FROM "
                               "\"tags\" WHERE \"name\" = ?",
                               {bookID, name});
            !s)
            return s;
    }
    return {};
}

}  // namespace tomery::catalog
