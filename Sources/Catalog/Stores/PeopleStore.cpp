/*
 * Keeps the people of the household and changes who owns which books, in batches that can be
 * undone. A change of owners first works out the (book, person) pairs to add and remove, then
 * writes them to bookOwners together with a record in ownerBatchChanges. Undo relies on two things
 * written then: the batch id stamped on each added owner row, and the earlier values saved for
 * each removed one. The helpers at the top take an open connection, so that several of them can
 * run inside one transaction.
 */
#include "Catalog/Stores/PeopleStore.hpp"

#include "Catalog/Stores/BookStoreSupport.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace tomery::catalog {

namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The left join keeps a live book without owners as one row with a NULL person. The order matters
// to the reader of these rows, which takes a change of book id as the end of the previous book and
// searches the owners as a sorted list.
constexpr std::string_view liveBooksAndOwnersSQL =
    "SELECT \"books\".\"id\", \"bookOwners\".\"personID\" FROM \"books\"\n"
    "  LEFT JOIN \"bookOwners\" ON \"bookOwners\".\"bookID\" = \"books\".\"id\"\n"
    "WHERE \"books\".\"deletedAt\" IS NULL AND \"books\".\"id\" IN (SELECT \"value\" FROM json_each(?))\n"
    "ORDER BY \"books\".\"id\", \"bookOwners\".\"personID\"";
constexpr std::string_view ownersSQL =
    "SELECT \"bookID\", \"personID\" FROM \"bookOwners\" WHERE \"bookID\" IN (SELECT \"value\" FROM json_each(?)) "
    "ORDER BY \"bookID\", \"personID\"";
constexpr std::string_view insertBatchSQL =
    "INSERT INTO \"ownerBatches\"(\"source\", \"summary\", \"createdAt\") VALUES (?, ?, ?)";
// The writes of a batch go one statement per person, over that person's books as one JSON array.
constexpr std::string_view recordRemovalsSQL =
    "INSERT INTO \"ownerBatchChanges\"(\"batchID\", \"bookID\", \"personID\", \"added\", \"priorAssignedBy\", "
    "\"priorAssignedAt\", \"priorBatchID\")\n"
    "SELECT ?, \"o\".\"bookID\", \"o\".\"personID\", 0, \"o\".\"assignedBy\", \"o\".\"assignedAt\", \"o\".\"batchID\" "
    "FROM json_each(?) AS \"b\" CROSS JOIN \"bookOwners\" AS \"o\" WHERE \"o\".\"bookID\" = \"b\".\"value\" AND "
    "\"o\".\"personID\" = ?";
constexpr std::string_view deleteOwnersSQL =
    "DELETE FROM \"bookOwners\" WHERE \"personID\" = ? AND \"bookID\" IN (SELECT \"value\" FROM json_each(?))";
// One row per id in the JSON array, all with the same person, source, time and batch. The array is
// the last value bound, after those four.
constexpr std::string_view insertOwnersSQL =
    "INSERT INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\", \"batchID\") "
    "SELECT \"value\", ?, ?, ?, ? FROM json_each(?)";
// The prior columns are left out, since an owner who is being added had no earlier row to save.
constexpr std::string_view recordAdditionsSQL =
    "INSERT INTO \"ownerBatchChanges\"(\"batchID\", \"bookID\", \"personID\", \"added\") "
    "SELECT ?, \"value\", ?, 1 FROM json_each(?)";
// The batch id on the owner row must still match. If batch 5 gave a book to someone, batch 6 took
// it and batch 7 gave it again, the row carries 7, so undoing batch 5 leaves it alone.
constexpr std::string_view undoAddedSQL =
    "DELETE FROM \"bookOwners\" WHERE \"batchID\" = ?\n"
    "  AND EXISTS (SELECT 1 FROM \"ownerBatchChanges\" AS \"c\" WHERE \"c\".\"batchID\" = ? AND \"c\".\"added\"\n"
    "              AND \"c\".\"bookID\" = \"bookOwners\".\"bookID\" AND \"c\".\"personID\" = "
    "\"bookOwners\".\"personID\")";
// Owner rows come back with their saved source, time and batch. Where no source or time was saved,
// 'user' and the time of the undo stand in. The inner select turns a prior batch that no longer
// exists into NULL instead of a dangling id. OR IGNORE lets the other rows go in when one collides
// with a uniqueness constraint.
constexpr std::string_view undoRemovedSQL =
    "INSERT OR IGNORE INTO \"bookOwners\"(\"bookID\", \"personID\", \"assignedBy\", \"assignedAt\", \"batchID\")\n"
    "SELECT \"c\".\"bookID\", \"c\".\"personID\", coalesce(\"c\".\"priorAssignedBy\", 'user'), "
    "coalesce(\"c\".\"priorAssignedAt\", ?),\n"
    "  (SELECT \"id\" FROM \"ownerBatches\" WHERE \"id\" = \"c\".\"priorBatchID\")\n"
    "FROM \"ownerBatchChanges\" AS \"c\" WHERE \"c\".\"batchID\" = ? AND NOT \"c\".\"added\"";

// Wraps a database error as the store's own Error. T can't be deduced from the argument, so each
// caller names it.
template <class T>
PeopleStore::Result<T> failed(DatabaseError error) {
    return std::unexpected(PeopleStore::Error(std::move(error)));
}

// The name checks and the stored text both have to use this result; otherwise a name differing
// only in outer spaces would pass as new.
std::string cleanName(const std::string& name) { return std::string(metadata::text::trim(name, true)); }

DbResult<std::optional<Person>> personByID(Connection& db, std::int64_t id) {
    auto rows = Person::fetchAll(db, "WHERE \"id\" = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Person>{};
    return std::optional<Person>{std::move(rows->front())};
}

// NOCASE folds ASCII letters only: "ann" finds "Ann", but "é" doesn't find "É".
DbResult<std::optional<Person>> personByName(Connection& db, const std::string& name) {
    auto rows = Person::fetchAll(db, "WHERE \"name\" = ? COLLATE NOCASE LIMIT 1", {name});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Person>{};
    return std::optional<Person>{std::move(rows->front())};
}

DbResult<std::optional<OwnerBatch>> batchByID(Connection& db, std::int64_t id) {
    auto rows = OwnerBatch::fetchAll(db, "WHERE \"id\" = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<OwnerBatch>{};
    return std::optional<OwnerBatch>{std::move(rows->front())};
}

// "gave 2 books to you and Ann", or nothing for no pairs.
std::optional<std::string> clause(std::string_view verb, std::string_view preposition, const Pairs& pairs,
                                  const std::map<std::int64_t, std::string>& names) {
    if (pairs.empty()) return std::nullopt;
    std::vector<std::int64_t> books;
    books.reserve(pairs.size());
    // The set drops repeated people and orders them by id, so the names appear in id order, not
    // alphabetically.
    std::set<std::int64_t> people;
    for (const auto& [book, person] : pairs) {
        books.push_back(book);
        people.insert(person);
    }
    // unique only drops neighbours that are equal, so the sort must come first. The pairs (4, 1),
    // (9, 1), (4, 2) give the books 4, 4, 9, counted as 2 books for two people.
    std::ranges::sort(books);
    books.erase(std::unique(books.begin(), books.end()), books.end());
    std::string who;
    for (auto id : people) {
        const auto name = names.find(id);
        // A person without an entry in the map is left out of the text, though their books still
        // count.
        if (name == names.end()) continue;
        if (!who.empty()) who += " and ";
        who += name->second;
    }
    return fmt::format("{} {} {} {} {}", verb, books.size(), books.size() == 1 ? "book" : "books", preposition, who);
}

}  // namespace

std::string PeopleStore::Failure::description() const {
    switch (kind) {
        case Kind::nameTaken: return "someone is already called \u201C" + name + "\u201D";
        case Kind::noSuchPerson: return fmt::format("there is no person {}", personID);
        case Kind::emptyName: return "a person needs a name";
        case Kind::cannotRemoveYou: return "you can't remove yourself";
    }
    return {};
}

std::string PeopleStore::Error::description() const {
    if (const auto* f = failure()) return f->description();
    // The variant has just two alternatives, so once failure() has returned null this get finds
    // the database error.
    return std::get<DatabaseError>(value).description();
}

DbResult<std::vector<Person>> PeopleStore::allPeople() const {
    return database_->read([](Connection& db) {
        return Person::fetchAll(db, "ORDER BY \"isSelf\" DESC, \"name\" COLLATE NOCASE");
    });
}

DbResult<std::optional<Person>> PeopleStore::person(std::int64_t id) const {
    return database_->read([&](Connection& db) { return personByID(db, id); });
}

PeopleStore::Result<Person> PeopleStore::addPerson(const std::string& name, const std::string& likes,
                                                   double createdAt) const {
    const auto cleaned = cleanName(name);
    if (cleaned.empty()) return std::unexpected(Failure::emptyName());
    return database_->write([&](Connection& db) -> Result<Person> {
        auto existing = personByName(db, cleaned);
        if (!existing) return failed<Person>(existing.error());
        // The message carries the name asked for, not the stored spelling: adding "ann" beside
        // "Ann" says that someone is already called "ann".
        if (*existing) return std::unexpected(Failure::nameTaken(cleaned));
        if (auto s = db.execute("INSERT INTO \"people\"(\"name\", \"likes\", \"createdAt\") VALUES (?, ?, ?)",
                                {cleaned, likes, createdAt});
            !s)
            return failed<Person>(s.error());
        // Reading the row back gives the caller the new id and the columns the insert didn't set.
        auto added = personByID(db, db.lastInsertedRowID());
        if (!added) return failed<Person>(added.error());
        if (!*added) return failed<Person>(DatabaseError::misuse("The added person could not be read back."));
        return std::move(**added);
    });
}

PeopleStore::Result<void> PeopleStore::updatePerson(std::int64_t id, const std::optional<std::string>& name,
                                                    const std::optional<std::string>& likes) const {
    std::optional<std::string> cleaned;
    if (name) {
        // The name is checked before the transaction opens, so an empty name is refused as such
        // even when the id is unknown too.
        cleaned = cleanName(*name);
        if (cleaned->empty()) return std::unexpected(Failure::emptyName());
    }
    return database_->write([&](Connection& db) -> Result<void> {
        auto existing = personByID(db, id);
        if (!existing) return failed<void>(existing.error());
        if (!*existing) return std::unexpected(Failure::noSuchPerson(id));
        if (cleaned) {
            auto namesake = personByName(db, *cleaned);
            if (!namesake) return failed<void>(namesake.error());
            // Finding the person themselves is no clash, which lets "ann" be renamed to "Ann".
            if (*namesake && (*namesake)->id != id) return std::unexpected(Failure::nameTaken(*cleaned));
            if (auto s = db.execute("UPDATE \"people\" SET \"name\" = ? WHERE \"id\" = ?", {*cleaned, id}); !s)
                return failed<void>(s.error());
        }
        // An absent value leaves the text as it is, while an empty string clears it.
        if (likes) {
            if (auto s = db.execute("UPDATE \"people\" SET \"likes\" = ? WHERE \"id\" = ?", {*likes, id}); !s)
                return failed<void>(s.error());
        }
        return {};
    });
}

PeopleStore::Result<void> PeopleStore::removePerson(std::int64_t id) const {
    return database_->write([&](Connection& db) -> Result<void> {
        auto existing = personByID(db, id);
        if (!existing) return failed<void>(existing.error());
        if (!*existing) return std::unexpected(Failure::noSuchPerson(id));
        // The flag is read from the stored row inside the transaction, so the refusal doesn't
        // depend on what the caller knows about the person.
        if ((*existing)->isSelf) return std::unexpected(Failure::cannotRemoveYou());
        if (auto s = db.execute("DELETE FROM \"people\" WHERE \"id\" = ?", {id}); !s) return failed<void>(s.error());
        // The id is bound as text, "12" for person 12. Only a setting that names this person is
        // deleted; one naming somebody else stays.
        if (auto s = db.execute("DELETE FROM \"settings\" WHERE \"key\" = 'newBookOwner' AND \"value\" = ?",
                                {fmt::format("{}", id)});
            !s)
            return failed<void>(s.error());
        return {};
    });
}

DbResult<std::map<std::int64_t, std::vector<std::int64_t>>> PeopleStore::ownersByBook(
    Connection& db, const std::vector<std::int64_t>& books) {
    std::map<std::int64_t, std::vector<std::int64_t>> owners;
    if (books.empty()) return owners;
    // A book without owners gets no entry, so callers must expect missing keys. Unlike the query
    // used for batches, this one doesn't leave out deleted books.
    auto status = db.forEachRow(ownersSQL, {support::idsJSON(books)}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("bookID");
        auto person = row.get<std::int64_t>("personID");
        if (!book) return std::unexpected(book.error());
        if (!person) return std::unexpected(person.error());
        owners[*book].push_back(*person);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return owners;
}

PeopleStore::Result<std::optional<OwnerBatch>> PeopleStore::recordOwnerBatch(
    const std::vector<std::int64_t>& books, const std::vector<std::int64_t>& people, OwnerChange change,
    OwnerSource source, const std::optional<std::string>& summary, double at) const {
    // Passing no existing batch makes the shared step write a batch row of its own. The people
    // check, the comparison and the writes all run in this one transaction, so the owners can't
    // change between them.
    return database_->write([&](Connection& db) {
        return recordOwnerBatch(db, books, people, change, source, summary, at, std::nullopt);
    });
}

PeopleStore::Result<std::optional<OwnerBatch>> PeopleStore::recordOwnerBatch(
    Connection& db, const std::vector<std::int64_t>& books, const std::vector<std::int64_t>& people,
    OwnerChange change, OwnerSource source, const std::optional<std::string>& summary, double at,
    std::optional<std::int64_t> existingBatch) {
    using R = Result<std::optional<OwnerBatch>>;
    // The set removes repeated ids and sorts them. The order makes the smallest unknown id the one
    // reported, and the binary searches below need it. This check comes before the books are
    // looked at, so an unknown person is refused even with no books.
    const std::set<std::int64_t> given(people.begin(), people.end());
    for (auto id : given) {
        auto person = personByID(db, id);
        if (!person) return failed<std::optional<OwnerBatch>>(person.error());
        if (!*person) return R(std::unexpect, Failure::noSuchPerson(id));
    }

    // Each live book asked for, with its owners (a NULL person for a book without any), in order of book and
    // person: one pass gives every book's current owners, compared with the given people as sorted runs.
    const std::vector<std::int64_t> chosen(given.begin(), given.end());
    Pairs added, removed;
    // The book being gathered and its owners so far; compare reads both, so they must describe one
    // complete book when it is called.
    std::int64_t book = 0;
    std::vector<std::int64_t> current;
    // Example with owners 1 and 3 and given people 1 and 2: add yields added 2; remove yields
    // removed 1; replace yields added 2 and removed 3, leaving 1 untouched with its old source and
    // time. Replacing with no people removes every owner.
    const auto compare = [&] {
        if (change != OwnerChange::remove)
            for (auto person : chosen)
                if (!std::ranges::binary_search(current, person)) added.emplace_back(book, person);
        // Removing takes the given people who own the book; replacing, the owners not given.
        if (change != OwnerChange::add)
            for (auto person : current)
                if (std::ranges::binary_search(chosen, person) == (change == OwnerChange::remove))
                    removed.emplace_back(book, person);
    };
    if (!books.empty()) {
        bool any = false;
        auto status = db.forEachRow(liveBooksAndOwnersSQL, {support::idsJSON(books)}, [&](const Row& row) -> DbResult<void> {
            const auto id = row[0].integer();
            if (!id) return std::unexpected(DatabaseError::missingColumn("A book of the batch has no id."));
            // A new id means the previous book is complete, so it is compared before its owners
            // are cleared. The flag marks the first row, where there is no previous book yet.
            if (!any || *id != book) {
                if (any) compare();
                any = true;
                book = *id;
                current.clear();
            }
            // The NULL person of a book without owners adds nothing, so that book is compared with
            // an empty list.
            if (const auto person = row[1].integer()) current.push_back(*person);
            return {};
        });
        if (!status) return failed<std::optional<OwnerBatch>>(status.error());
        // The last book has no following row to trigger its comparison, so it is done here. The
        // flag is still false when none of the ids was a live book.
        if (any) compare();
    }
    // This also applies when an existing batch was passed in: the result is then empty, not that
    // batch.
    if (added.empty() && removed.empty()) return std::optional<OwnerBatch>{};

    std::int64_t batchID = 0;
    if (existingBatch) {
        batchID = *existingBatch;
    } else {
        std::string text;
        if (summary) {
            text = *summary;
        } else {
            std::map<std::int64_t, std::string> names;
            // Without names the summary is still written, naming nobody.
            if (auto everyone = Person::fetchAll(db))
                for (const auto& p : *everyone) names[p.id] = p.isSelf ? "you" : p.name;
            text = composeSummary(added, removed, names);
        }
        if (auto s = db.execute(insertBatchSQL, {std::string(ownerSourceText(source)), text, at}); !s)
            return failed<std::optional<OwnerBatch>>(s.error());
        // Must be read before the inserts below, which would change the last inserted id.
        batchID = db.lastInsertedRowID();
    }

    // Removals first, each recorded with how the owner had the book, then the additions.
    const auto byPerson = [](const Pairs& pairs) {
        // Turns the pairs round so that each person needs one set of statements: (4, 1), (9, 1),
        // (4, 2) become 1 with books 4 and 9, and 2 with book 4.
        std::map<std::int64_t, std::vector<std::int64_t>> books;
        for (const auto& [book, person] : pairs) books[person].push_back(book);
        return books;
    };
    const std::string sourceText(ownerSourceText(source));
    for (const auto& [person, personBooks] : byPerson(removed)) {
        const auto ids = support::idsJSON(personBooks);
        // Has to run before the delete, because it copies the source, time and batch out of the
        // very rows the delete takes away.
        if (auto s = db.execute(recordRemovalsSQL, {batchID, ids, person}); !s)
            return failed<std::optional<OwnerBatch>>(s.error());
        if (auto s = db.execute(deleteOwnersSQL, {person, ids}); !s)
            return failed<std::optional<OwnerBatch>>(s.error());
    }
    for (const auto& [person, personBooks] : byPerson(added)) {
        const auto ids = support::idsJSON(personBooks);
        // The batch id stored on the owner row is what undo later matches; without it the addition
        // would stay in place after an undo.
        if (auto s = db.execute(insertOwnersSQL, {person, sourceText, at, batchID, ids}); !s)
            return failed<std::optional<OwnerBatch>>(s.error());
        if (auto s = db.execute(recordAdditionsSQL, {batchID, person, ids}); !s)
            return failed<std::optional<OwnerBatch>>(s.error());
    }
    // Read back so that the caller gets the stored row, whether it was written just now or passed
    // in by id.
    auto batch = batchByID(db, batchID);
    if (!batch) return failed<std::optional<OwnerBatch>>(batch.error());
    return std::move(*batch);
}

DbResult<std::optional<OwnerBatch>> PeopleStore::lastOwnerBatch(std::optional<OwnerSource> source) const {
    return database_->read([&](Connection& db) -> DbResult<std::optional<OwnerBatch>> {
        // Newest means the highest id, not the latest time. An undone batch is passed over, so
        // calling this again after an undo yields the one before it.
        auto rows = source ? OwnerBatch::fetchAll(db,
                                                  "WHERE \"undoneAt\" IS NULL AND \"source\" = ? ORDER BY \"id\" DESC "
                                                  "LIMIT 1",
                                                  {std::string(ownerSourceText(*source))})
                           : OwnerBatch::fetchAll(db, "WHERE \"undoneAt\" IS NULL ORDER BY \"id\" DESC LIMIT 1");
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::optional<OwnerBatch>{};
        return std::optional<OwnerBatch>{std::move(rows->front())};
    });
}

DbResult<bool> PeopleStore::undoOwnerBatch(std::int64_t batchID, double at) const {
    return database_->write([&](Connection& db) -> DbResult<bool> {
        // Only a batch not yet undone is found, so a second undo returns false before anything is
        // written and can't bring back owners removed since.
        auto standing = OwnerBatch::fetchAll(db, "WHERE \"id\" = ? AND \"undoneAt\" IS NULL", {batchID});
        if (!standing) return std::unexpected(standing.error());
        if (standing->empty()) return false;
        // Additions go before removals come back. Should one batch have both taken and given the
        // same pair, its own row must be out of the way before the earlier one can return.
        if (auto s = db.execute(undoAddedSQL, {batchID, batchID}); !s) return std::unexpected(s.error());
        if (auto s = db.execute(undoRemovedSQL, {at, batchID}); !s) return std::unexpected(s.error());
        // The batch and its change rows are kept; the time alone marks it as undone.
        if (auto s = db.execute("UPDATE \"ownerBatches\" SET \"undoneAt\" = ? WHERE \"id\" = ?", {at, batchID}); !s)
            return std::unexpected(s.error());
        return true;
    });
}

std::string PeopleStore::composeSummary(const Pairs& added, const Pairs& removed,
                                        const std::map<std::int64_t, std::string>& names) {
    std::string text;
    // The order here fixes the order in the text: what was given comes before what was taken. A
    // side without pairs yields no clause and so no comma.
    for (const auto& part : {clause("gave", "to", added, names), clause("took", "from", removed, names)}) {
        if (!part) continue;
        if (!text.empty()) text += ", ";
        text += *part;
    }
    // Done after joining because either clause may come first: with removals only, "took 1 book
    // from Bob" becomes "Took 1 book from Bob". With no pairs at all the text stays empty, hence
    // the check before reading its first character.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace tomery::catalog
