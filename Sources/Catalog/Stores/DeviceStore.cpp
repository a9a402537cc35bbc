/*
 * Records devices, the files reported on them, the reading progress those files carry and the
 * books waiting to be copied. A report enters through recordBooks, which matches files to catalog
 * books chunk by chunk, drops rows of files no longer reported and may hand ownerless books to the
 * device's person. The queue runs from queueBooks through queuedCopies, which splits it by
 * ownership, to recordCopy, which notes the copy and takes the book off. Copy records made there
 * outrank title matching in later reports. Work spread over several transactions keeps the
 * finished ones when a later one fails.
 */
#include "Catalog/Stores/DeviceStore.hpp"

#include "Catalog/Stores/BookStoreSupport.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace tomery::catalog {

namespace {

using Ids = std::vector<std::int64_t>;

constexpr std::string_view touchSQL = "UPDATE \"devices\" SET \"lastSeenAt\" = ?, \"model\" = ? WHERE \"id\" = ?";
constexpr std::string_view insertDeviceSQL =
    "INSERT INTO \"devices\"(\"serial\", \"kind\", \"name\", \"model\", \"firstSeenAt\", \"lastSeenAt\") VALUES (?, ?, "
    "?, ?, ?, ?)";
// DISTINCT because a book may have several files on a device but must be counted and assigned
// once. Files without a matched book are skipped.
constexpr std::string_view unownedSQL =
    "SELECT DISTINCT \"deviceBooks\".\"bookID\" FROM \"deviceBooks\"\n"
    "WHERE \"deviceID\" = ? AND \"bookID\" IS NOT NULL\n"
    "  AND NOT EXISTS (SELECT 1 FROM \"bookOwners\" WHERE \"bookOwners\".\"bookID\" = \"deviceBooks\".\"bookID\")";
// The row ids arrive as one JSON argument that json_each unpacks, so a single statement deletes
// however many there are without a parameter for each. The device id confines the delete to that
// device's rows.
constexpr std::string_view removeStaleSQL =
    "DELETE FROM \"deviceBooks\" WHERE \"deviceID\" = ? AND \"rowid\" IN (SELECT \"value\" FROM json_each(?))";
// Rows go in groups of `rowsPerStatement` through one multi-row statement (the rest one by one): the per-statement
// work of a row at a time costs about as much as writing it.
constexpr std::size_t rowsPerStatement = 50;

// "INSERT … VALUES (?, …), (?, …) <tail>" with `rows` groups of `columns` marks.
std::string multiRowSQL(std::string_view head, std::size_t columns, std::size_t rows, std::string_view tail) {
    // For two columns and two rows the text is the head, then " (?, ?), (?, ?)", a line break and
    // the tail. The marks are bound row by row, left to right.
    std::string group = "(";
    for (std::size_t c = 0; c < columns; ++c) group += c ? ", ?" : "?";
    group += ")";
    std::string sql(head);
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", " : " ";
        sql += group;
    }
    sql += "\n";
    sql += tail;
    return sql;
}

constexpr std::string_view upsertFileHead =
    "INSERT INTO \"deviceBooks\"(\"deviceID\", \"path\", \"bookID\", \"title\", \"author\", \"fraction\", "
    "\"lastReadAt\", \"fromStore\")\nVALUES";
// Has to equal the number of columns in the head and of values recordBooks appends per file: run
// cuts the arguments into rows by it, so a mismatch would shift the values of later rows.
constexpr std::size_t upsertFileColumns = 8;
// A file already listed takes everything from the new report, nulls included: one that no longer
// matches a book loses its bookID, and a missing fraction clears the stored one.
constexpr std::string_view upsertFileTail =
    "ON CONFLICT DO UPDATE SET \"bookID\" = excluded.\"bookID\", \"title\" = excluded.\"title\", \"author\" = "
    "excluded.\"author\",\n"
    "  \"fraction\" = excluded.\"fraction\", \"lastReadAt\" = excluded.\"lastReadAt\", \"fromStore\" = "
    "excluded.\"fromStore\"";
// Rows of the same book in one statement merge one after the other, as they would in statements of their own.
constexpr std::string_view mergeProgressHead =
    "INSERT INTO \"readingProgress\"(\"bookID\", \"personID\", \"fraction\", \"readAt\", \"deviceName\") VALUES";
// Tied in the same way to the head above and to the values recordBooks appends per progress entry.
constexpr std::size_t mergeProgressColumns = 5;
// Bare column names mean the stored row as it was before the update, so each CASE still sees the
// old fraction. Stored 0.4 and incoming 0.6 give 0.6 and the new device's name; incoming 0.3 with
// a later readAt keeps 0.4 and the old name but takes the time. When the new row is neither
// further nor later, the WHERE skips the update and the row doesn't count as changed.
constexpr std::string_view mergeProgressTail =
    "ON CONFLICT DO UPDATE SET\n"
    "  \"fraction\" = max(\"fraction\", excluded.\"fraction\"),\n"
    "  \"deviceName\" = CASE WHEN excluded.\"fraction\" > \"fraction\" THEN excluded.\"deviceName\" ELSE "
    "\"deviceName\" END,\n"
    "  \"readAt\" = CASE WHEN \"readAt\" IS NULL OR excluded.\"readAt\" > \"readAt\" THEN excluded.\"readAt\" ELSE "
    "\"readAt\" END\n"
    "WHERE excluded.\"fraction\" > \"fraction\" OR (excluded.\"readAt\" IS NOT NULL AND (\"readAt\" IS NULL OR "
    "excluded.\"readAt\" > \"readAt\"))";

// One insert written for a full group of rows and for a single row.
struct MultiRowInsert {
    std::size_t columns;
    // Two fixed texts serve any number of rows, so a remainder needs no statement text of its own.
    std::string full;
    std::string one;

    MultiRowInsert(std::string_view head, std::size_t columns, std::string_view tail)
        : columns(columns), full(multiRowSQL(head, columns, rowsPerStatement, tail)),
          one(multiRowSQL(head, columns, 1, tail)) {}

    // Runs over `arguments` (`columns` values a row); answers the rows it changed.
    DbResult<std::int64_t> run(Connection& db, const Arguments& arguments) const {
        std::int64_t changed = 0;
        // Integer division: the size has to be a multiple of `columns`, as the values of an
        // unfinished last row would be dropped.
        const std::size_t rows = arguments.size() / columns;
        Arguments group;
        // 120 rows run as two full groups and then twenty single rows. Empty `arguments` run no
        // statement and answer 0, which recordBooks relies on when there is no progress to merge.
        for (std::size_t row = 0; row < rows;) {
            const std::size_t count = rows - row >= rowsPerStatement ? rowsPerStatement : 1;
            group.assign(arguments.begin() + static_cast<std::ptrdiff_t>(row * columns),
                         arguments.begin() + static_cast<std::ptrdiff_t>((row + count) * columns));
            if (auto s = db.execute(count == 1 ? one : full, group); !s) return std::unexpected(s.error());
            // Read after each statement, since the count covers the latest one only.
            changed += db.changesCount();
            row += count;
        }
        return changed;
    }
};

const MultiRowInsert& upsertFiles() {
    // Built on first use and shared from then on; C++ makes the initialisation of a local static
    // thread-safe.
    static const MultiRowInsert insert(upsertFileHead, upsertFileColumns, upsertFileTail);
    return insert;
}

const MultiRowInsert& mergeProgress() {
    static const MultiRowInsert insert(mergeProgressHead, mergeProgressColumns, mergeProgressTail);
    return insert;
}

// Live books whose title is, without ASCII case, one of `DeviceStore::chunkSize` bound titles.
const std::string& matchSQL() {
    // The number of marks is fixed at chunkSize, so the text is built once and matchFoundBooks has
    // to supply a value for each mark.
    static const std::string sql = [] {
        std::string marks;
        for (std::size_t i = 0; i < DeviceStore::chunkSize; ++i) marks += i ? ",?" : "?";
        return "SELECT \"id\", \"title\", \"author\" FROM \"books\" WHERE \"deletedAt\" IS NULL AND \"title\" "
               "COLLATE NOCASE IN (" + marks + ")";
    }();
    return sql;
}
// Adds nothing for a deleted or unknown book, or for one already among the device's files. For a
// book already queued only confirmedFor can change, and only to a non-null value: queueing it
// again without a confirmation keeps the old confirmation and its place in the queue. The device
// id is bound twice, first and last.
constexpr std::string_view queueSQL =
    "INSERT INTO \"deviceQueue\"(\"deviceID\", \"bookID\", \"queuedAt\", \"confirmedFor\")\n"
    "SELECT ?, \"id\", ?, ? FROM \"books\" WHERE \"id\" = ? AND \"deletedAt\" IS NULL\n"
    "  AND NOT EXISTS (SELECT 1 FROM \"deviceBooks\" WHERE \"deviceID\" = ? AND \"bookID\" = \"books\".\"id\")\n"
    "ON CONFLICT DO UPDATE SET \"confirmedFor\" = excluded.\"confirmedFor\" WHERE excluded.\"confirmedFor\" IS NOT "
    "NULL";
// Books queued in one call share queuedAt, so bookID settles their order. Entries of books marked
// deleted are passed over here, not removed.
constexpr std::string_view queueRowsSQL =
    "SELECT \"bookID\", \"confirmedFor\" FROM \"deviceQueue\" JOIN \"books\" ON \"books\".\"id\" = \"bookID\"\n"
    "WHERE \"deviceID\" = ? AND \"books\".\"deletedAt\" IS NULL ORDER BY \"queuedAt\", \"bookID\"";
constexpr std::string_view queuedIDsSQL =
    "SELECT \"bookID\" FROM \"deviceQueue\" JOIN \"books\" ON \"books\".\"id\" = \"bookID\"\n"
    "WHERE \"deviceID\" = ? AND \"books\".\"deletedAt\" IS NULL ORDER BY \"queuedAt\", \"bookID\"";
// A path can be claimed by a copy record or by the device's listed files, so both tables are
// asked. A null bookID in deviceBooks is an unmatched file and doesn't count as another book.
constexpr std::string_view otherBookAtPathSQL =
    "SELECT \"bookID\" FROM \"deviceCopies\" WHERE \"deviceID\" = ? AND \"path\" = ? AND \"bookID\" != ?\n"
    "UNION SELECT \"bookID\" FROM \"deviceBooks\" WHERE \"deviceID\" = ? AND \"path\" = ? AND \"bookID\" IS NOT NULL "
    "AND \"bookID\" != ?";
constexpr std::string_view recordCopySQL =
    "INSERT INTO \"deviceCopies\"(\"bookID\", \"deviceID\", \"path\", \"copiedAt\") VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT DO UPDATE SET \"path\" = excluded.\"path\", \"copiedAt\" = excluded.\"copiedAt\"";
// A new row takes title and author from the catalog; if the file is already listed only its bookID
// changes, and what the device reported stays. The WHERE matters for parsing too: after a SELECT
// without one, SQLite could take ON for a join condition.
constexpr std::string_view listCopySQL =
    "INSERT INTO \"deviceBooks\"(\"deviceID\", \"path\", \"bookID\", \"title\", \"author\")\n"
    "SELECT ?, ?, \"id\", \"title\", \"author\" FROM \"books\" WHERE \"id\" = ?\n"
    "ON CONFLICT DO UPDATE SET \"bookID\" = excluded.\"bookID\"";

// T has to be named by the caller, as it can't be deduced from the error. The parameter converts,
// so a DatabaseError, a Failure or a PeopleStore::Failure can be passed as it is.
template <class T>
DeviceStore::Result<T> failed(DeviceStore::Error error) {
    return std::unexpected(std::move(error));
}

// An error means the query failed; a success with an empty optional means there is no such row.
// existingDevice turns the second case into a refusal.
DbResult<std::optional<Device>> deviceByID(Connection& db, std::int64_t id) {
    auto rows = Device::fetchAll(db, "WHERE \"id\" = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Device>{};
    return std::optional<Device>{std::move(rows->front())};
}

// The device, or noSuchDevice.
DeviceStore::Result<Device> existingDevice(Connection& db, std::int64_t id) {
    auto device = deviceByID(db, id);
    if (!device) return failed<Device>(device.error());
    if (!*device) return failed<Device>(DeviceStore::Failure::noSuchDevice(id));
    return std::move(**device);
}

// Collects one integer column in row order. A value that can't be read as an integer ends the run
// with its error instead of being left out.
DbResult<Ids> ids(Connection& db, std::string_view sql, const Arguments& arguments, std::string_view column) {
    Ids found;
    auto status = db.forEachRow(sql, arguments, [&](const Row& row) -> DbResult<void> {
        auto id = row.get<std::int64_t>(column);
        if (!id) return std::unexpected(id.error());
        found.push_back(*id);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return found;
}

// A distinct name for a new device: the model, else the model with the first free counter from 2. Taken names
// are lower-cased in full, like the candidate.
DbResult<std::string> freeDeviceName(Connection& db, const std::string& model) {
    std::unordered_set<std::string> taken;
    auto status = db.forEachRow("SELECT \"name\" FROM \"devices\"", {}, [&](const Row& row) -> DbResult<void> {
        auto name = row.get<std::string>("name");
        if (!name) return std::unexpected(name.error());
        taken.insert(metadata::text::toLower(*name));
        return {};
    });
    if (!status) return std::unexpected(status.error());
    // With "Reader" and "reader 2" taken, the model "Reader" gives "Reader 3": lower-casing is for
    // the comparison only, and the answer keeps the model's spelling. The loop ends because the
    // taken names are finite and each counter gives a new candidate.
    std::string candidate = model;
    for (int counter = 2; taken.contains(metadata::text::toLower(candidate)); ++counter)
        candidate = fmt::format("{} {}", model, counter);
    return candidate;
}

// A missing fraction stays missing, which keeps the file out of the progress merge. NaN and the
// infinities become 0 and 1.2 becomes 1; std::clamp alone wouldn't catch NaN.
std::optional<double> clampedFraction(std::optional<double> fraction) {
    if (!fraction) return std::nullopt;
    if (!std::isfinite(*fraction)) return 0.0;
    return std::clamp(*fraction, 0.0, 1.0);
}

// The kept paths as a JSON array of their bytes in upper-case hex, compared with hex("path"): exact bytes, whatever
// the device's file names hold (JSON text can't carry bytes that aren't UTF-8).
}  // namespace

std::string DeviceStore::Failure::description() const {
    switch (kind) {
        case Kind::noSuchDevice: return fmt::format("there is no device {}", deviceID);
        case Kind::emptyName: return "a device needs a name";
        case Kind::noSuchBook: return fmt::format("there is no book {}", bookID);
    }
    return {};
}

// Whichever the people error holds, a refusal or a database error, becomes the matching
// alternative of this variant; databaseError() is dereferenced only when failure() is null. The
// decltype casts give both branches of the conditional the same type.
DeviceStore::Error::Error(PeopleStore::Error error)
    : value(error.failure() ? decltype(value)(*error.failure()) : decltype(value)(*error.databaseError())) {}

std::string DeviceStore::Error::description() const {
    if (const auto* f = failure()) return f->description();
    if (const auto* f = peopleFailure()) return f->description();
    // With both kinds of refusal ruled out the variant must hold a DatabaseError; std::get would
    // throw for anything else.
    return std::get<DatabaseError>(value).description();
}

DbResult<std::vector<Device>> DeviceStore::allDevices() const {
    return database_->read([](Connection& db) { return Device::fetchAll(db, "ORDER BY \"lastSeenAt\" DESC"); });
}

DbResult<std::optional<Device>> DeviceStore::device(std::int64_t id) const {
    return database_->read([&](Connection& db) { return deviceByID(db, id); });
}

DbResult<std::optional<Device>> DeviceStore::deviceWithSerial(const std::string& serial) const {
    return database_->read([&](Connection& db) -> DbResult<std::optional<Device>> {
        // COLLATE BINARY asks for an exact match whatever collation the column has, so serials
        // that differ only in case are different devices.
        auto rows = Device::fetchAll(db, "WHERE \"serial\" = ? COLLATE BINARY LIMIT 1", {serial});
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::optional<Device>{};
        return std::optional<Device>{std::move(rows->front())};
    });
}

DbResult<DeviceStore::Connected> DeviceStore::recordConnection(const std::string& serial, const std::string& kind,
                                                               const std::string& model, double at) const {
    return database_->write([&](Connection& db) -> DbResult<Connected> {
        // The lookup and the insert share one write transaction, so two connections with the same
        // new serial can't both take the insert path.
        auto known = Device::fetchAll(db, "WHERE \"serial\" = ? COLLATE BINARY LIMIT 1", {serial});
        if (!known) return std::unexpected(known.error());
        if (!known->empty()) {
            Device device = std::move(known->front());
            // A known device keeps its name, which renameDevice may have changed, and its
            // first-seen time; `kind` isn't updated either. The record in hand is then patched to
            // match the row instead of being read again.
            if (auto s = db.execute(touchSQL, {at, model, device.id}); !s) return std::unexpected(s.error());
            device.model = model;
            device.lastSeenAt = at;
            return Connected{std::move(device), false};
        }
        auto name = freeDeviceName(db, model);
        if (!name) return std::unexpected(name.error());
        if (auto s = db.execute(insertDeviceSQL, {serial, kind, *name, model, at, at}); !s)
            return std::unexpected(s.error());
        auto added = deviceByID(db, db.lastInsertedRowID());
        if (!added) return std::unexpected(added.error());
        if (!*added) return std::unexpected(DatabaseError::misuse("The new device could not be read back."));
        return Connected{std::move(**added), true};
    });
}

DeviceStore::Result<void> DeviceStore::renameDevice(std::int64_t id, const std::string& name) const {
    const std::string trimmed(metadata::text::trim(name, true));
    if (trimmed.empty()) return failed<void>(Failure::emptyName());
    return database_->write([&](Connection& db) -> Result<void> {
        if (auto s = db.execute("UPDATE \"devices\" SET \"name\" = ? WHERE \"id\" = ?", {trimmed, id}); !s)
            return failed<void>(s.error());
        // SQLite counts a matched row even when the new value equals the old, so renaming to the
        // same name succeeds and zero means the device is missing.
        if (db.changesCount() == 0) return failed<void>(Failure::noSuchDevice(id));
        return {};
    });
}

DeviceStore::Result<std::optional<OwnerBatch>> DeviceStore::assignPerson(std::int64_t id,
                                                                         std::optional<std::int64_t> personID,
                                                                         bool assignUnowned, double at) const {
    using Pending = std::optional<std::pair<Device, std::int64_t>>;
    // The person is set in a transaction of its own and the books are handed over afterwards, so
    // if that second step fails the device still has its new person.
    auto pending = database_->write([&](Connection& db) -> Result<Pending> {
        auto device = existingDevice(db, id);
        if (!device) return std::unexpected(device.error());
        if (personID) {
            auto person = db.fetchOne("SELECT \"id\" FROM \"people\" WHERE \"id\" = ?", {*personID});
            if (!person) return failed<Pending>(person.error());
            if (!*person) return failed<Pending>(PeopleStore::Failure::noSuchPerson(*personID));
        }
        // An empty personID is bound as null and leaves the device with nobody.
        if (auto s = db.execute("UPDATE \"devices\" SET \"personID\" = ? WHERE \"id\" = ?", {personID, id}); !s)
            return failed<Pending>(s.error());
        // `device` was read before the update, so its personID is the former one: books are handed
        // over only when the device had nobody and now has somebody. Moving it from person 3 to
        // person 5 leaves book owners alone.
        if (assignUnowned && !device->personID && personID) return Pending{{std::move(*device), *personID}};
        return Pending{};
    });
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return std::optional<OwnerBatch>{};
    return assignUnownedBooks((*pending)->first, (*pending)->second, at);
}

DeviceStore::Result<std::optional<OwnerBatch>> DeviceStore::assignUnownedBooks(const Device& device,
                                                                               std::int64_t personID,
                                                                               double at) const {
    struct Gathered {
        Ids books;
        std::string summary;
    };
    // The book list and the wording come from one read, and the wording then serves each chunk.
    // One book on a device named "Reader" whose person is isSelf gives "Gave 1 book on Reader to
    // you".
    auto gathered = database_->read([&](Connection& db) -> DbResult<Gathered> {
        auto books = ids(db, unownedSQL, {device.id}, "bookID");
        if (!books) return std::unexpected(books.error());
        auto person = Person::fetchAll(db, "WHERE \"id\" = ?", {personID});
        if (!person) return std::unexpected(person.error());
        const std::string who = person->empty() ? "its owner" : person->front().isSelf ? "you" : person->front().name;
        // Taken before the return below, whose braces move the list out before the text is
        // formatted; its size would then be 0.
        const auto count = books->size();
        return Gathered{std::move(*books), fmt::format("Gave {} {} on {} to {}", count, count == 1 ? "book" : "books",
                                                       device.name, who)};
    });
    if (!gathered) return failed<std::optional<OwnerBatch>>(gathered.error());
    std::optional<OwnerBatch> batch;
    for (std::size_t start = 0; start < gathered->books.size(); start += chunkSize) {
        const Ids chunk(gathered->books.begin() + static_cast<std::ptrdiff_t>(start),
                        gathered->books.begin() +
                            static_cast<std::ptrdiff_t>(std::min(start + chunkSize, gathered->books.size())));
        auto written = database_->write([&](Connection& db) -> Result<std::optional<OwnerBatch>> {
            // Ownership is looked up again inside the write, because other writes can come between
            // the read and this chunk, and a book that gained an owner meanwhile must be left out.
            auto owners = PeopleStore::ownersByBook(db, chunk);
            if (!owners) return failed<std::optional<OwnerBatch>>(owners.error());
            Ids unowned;
            for (auto book : chunk)
                if (!owners->contains(book)) unowned.push_back(book);
            // The first chunk passes no batch id; once a batch exists its id goes along with later
            // chunks, so the whole handover is recorded under it.
            auto made = PeopleStore::recordOwnerBatch(db, unowned, {personID}, OwnerChange::add, OwnerSource::device,
                                                      gathered->summary, at,
                                                      batch ? std::optional<std::int64_t>(batch->id) : std::nullopt);
            if (!made) return failed<std::optional<OwnerBatch>>(Error(made.error()));
            return std::move(*made);
        });
        if (!written) return std::unexpected(written.error());
        // An empty answer leaves the batch from earlier chunks in place. If no chunk made one, or
        // there were no books at all, the caller gets an empty optional.
        if (*written) batch = std::move(*written);
    }
    return batch;
}

// Forgetting an id that isn't there succeeds too, as a DELETE that matches no row is no error.
DbResult<void> DeviceStore::forgetDevice(std::int64_t id) const {
    return database_->write([&](Connection& db) { return db.execute("DELETE FROM \"devices\" WHERE \"id\" = ?", {id}); });
}

DbResult<std::optional<std::int64_t>> DeviceStore::matchFoundBook(Connection& db, const std::string& title,
                                                                  const std::string& author) {
    // Runs as a list of one, so a single lookup follows the same rules as a whole report. The span
    // points at this local, which outlives the call.
    const FoundBook book{.path = {}, .title = title, .author = author, .fraction = {}, .lastReadAt = {}};
    auto found = matchFoundBooks(db, std::span(&book, 1));
    if (!found) return std::unexpected(found.error());
    return found->front();
}

// Matches in one statement per `chunkSize` books; SQLite's NOCASE folds ASCII letters only, and so does this.
DbResult<std::vector<std::optional<std::int64_t>>> DeviceStore::matchFoundBooks(Connection& db,
                                                                               std::span<const FoundBook> books) {
    // One slot per book, in the order given. A slot left empty means a blank title, no match, or
    // more than one book that fits.
    std::vector<std::optional<std::int64_t>> matched(books.size());
    for (std::size_t start = 0; start < books.size(); start += chunkSize) {
        const auto end = std::min(start + chunkSize, books.size());
        std::vector<std::string> titles(end - start);
        Arguments arguments;
        for (std::size_t i = start; i < end; ++i) {
            const auto trimmed = metadata::text::trim(books[i].title, false);
            // A blank title leaves its entry in `titles` empty, which keeps i - start aligned with
            // `books` and tells the second loop to skip it.
            if (trimmed.empty()) continue;
            titles[i - start] = metadata::text::normalizedNFC(trimmed);
            arguments.emplace_back(titles[i - start]);
        }
        // With nothing but blank titles there is nothing to ask, and back() needs a value. Spare
        // marks are filled by repeating the last title, which adds no rows because IN only tests
        // membership: three titles are bound once each, then the third again up to chunkSize.
        if (arguments.empty()) continue;
        while (arguments.size() < chunkSize) arguments.push_back(arguments.back());
        struct Candidate {
            std::int64_t id;
            std::string author;  // ASCII lower-cased
        };
        std::unordered_map<std::string, std::vector<Candidate>> byTitle;
        auto status = db.forEachRow(matchSQL(), arguments, [&](const Row& row) -> DbResult<void> {
            auto id = row.get<std::int64_t>("id");
            auto title = row.get<std::string>("title");
            auto author = row.get<std::string>("author");
            if (!id) return std::unexpected(id.error());
            if (!title) return std::unexpected(title.error());
            if (!author) return std::unexpected(author.error());
            // The key is folded like NOCASE in the query, so a row the query returns can be found
            // again from the reported title in any ASCII case.
            byTitle[metadata::text::asciiLower(*title)].push_back({*id, metadata::text::asciiLower(*author)});
            return {};
        });
        if (!status) return std::unexpected(status.error());
        for (std::size_t i = start; i < end; ++i) {
            if (titles[i - start].empty()) continue;
            const auto candidates = byTitle.find(metadata::text::asciiLower(titles[i - start]));
            if (candidates == byTitle.end()) continue;
            const auto& author = books[i].author;
            const auto wanted = author.empty() ? std::string() : metadata::text::asciiLower(metadata::text::normalizedNFC(author));
            std::optional<std::int64_t> only;
            int count = 0;
            for (const auto& candidate : candidates->second)
                if (author.empty() || candidate.author == wanted) {
                    only = candidate.id;
                    ++count;
                }
            // With two live books titled "Emma", by A and by B, a reported "emma" without an
            // author counts 2 and stays unmatched; with author "a" it counts 1 and takes that id.
            // A fitting title with an author that doesn't fit counts 0, so a lone title isn't
            // enough once an author is given.
            if (count == 1) matched[i] = only;
        }
    }
    return matched;
}

DeviceStore::Result<ConnectionRecord> DeviceStore::recordBooks(std::int64_t id, const std::vector<FoundBook>& found,
                                                               bool readProgress, bool assignOwners,
                                                               double at) const {
    // Runs alongside `books`: keys[i] is the path key of books[i] and is looked up in `copies`
    // below.
    std::vector<std::string> keys;
    const auto books = FoundBook::uniqueByPath(found, &keys);
    ConnectionRecord record;
    // The device's copy records, by path key: read in the first chunk's transaction and kept for the rest (only
    // this recording writes the device's files meanwhile).
    std::optional<std::unordered_map<std::string, std::int64_t>> copies;
    for (std::size_t start = 0; start < books.size(); start += chunkSize) {
        const auto end = std::min(start + chunkSize, books.size());
        auto counts = database_->write([&](Connection& db) -> Result<ConnectionRecord> {
            // Read again for each chunk, so a device forgotten midway ends the report with
            // noSuchDevice, and a new person or name applies from the next chunk on.
            auto device = existingDevice(db, id);
            if (!device) return std::unexpected(device.error());
            if (!copies) {
                std::unordered_map<std::string, std::int64_t> read;
                auto status = db.forEachRow(
                    "SELECT \"path\", \"bookID\" FROM \"deviceCopies\" WHERE \"deviceID\" = ?", {id},
                    [&](const Row& row) -> DbResult<void> {
                        auto path = row.get<std::string>("path");
                        auto book = row.get<std::int64_t>("bookID");
                        if (!path) return std::unexpected(path.error());
                        if (!book) return std::unexpected(book.error());
                        // Keyed the same way as `keys`, so both sides of the lookup agree. If two
                        // recorded paths give the same key, the first one read stays.
                        read.try_emplace(FoundBook::pathKey(*path), *book);
                        return {};
                    });
                if (!status) return failed<ConnectionRecord>(status.error());
                copies = std::move(read);
            }
            auto matches = matchFoundBooks(db, std::span(books).subspan(start, end - start));
            if (!matches) return failed<ConnectionRecord>(matches.error());
            ConnectionRecord chunk;
            Arguments files, progress;
            files.reserve((end - start) * upsertFileColumns);
            for (std::size_t i = start; i < end; ++i) {
                const auto& book = books[i];
                std::optional<std::int64_t> bookID = (*matches)[i - start];
                // A copy record says which book was put at this path, so it wins over the title
                // match, whether that found another book or none.
                if (auto copy = copies->find(keys[i]); copy != copies->end()) bookID = copy->second;
                const auto fraction = clampedFraction(book.fraction);
                // The values must follow the column order of upsertFileHead; nothing but their
                // position ties them to it.
                files.insert(files.end(), {DatabaseValue(id), DatabaseValue(book.path), DatabaseValue(bookID),
                                           DatabaseValue(book.title), DatabaseValue(book.author), DatabaseValue(fraction),
                                           DatabaseValue(book.lastReadAt), DatabaseValue(book.fromStore)});
                ++chunk.books;
                // An unmatched file is still stored and counted in `books`, but there is no book
                // to count in inTomery or to carry progress.
                if (!bookID) continue;
                ++chunk.inTomery;
                // Progress is kept per person, so a device without one contributes none even when
                // its files report fractions.
                if (fraction && readProgress && device->personID)
                    progress.insert(progress.end(), {DatabaseValue(*bookID), DatabaseValue(*device->personID),
                                                     DatabaseValue(*fraction), DatabaseValue(book.lastReadAt),
                                                     DatabaseValue(device->name)});
            }
            if (auto s = upsertFiles().run(db, files); !s)
                return failed<ConnectionRecord>(s.error());
            auto merged = mergeProgress().run(db, progress);
            if (!merged) return failed<ConnectionRecord>(merged.error());
            // Counts entries inserted or moved forward; a report that repeats known progress adds
            // 0.
            chunk.progressed = *merged;
            return chunk;
        });
        if (!counts) return std::unexpected(counts.error());
        // Added only once the chunk's write has succeeded.
        record.books += counts->books;
        record.inTomery += counts->inTomery;
        record.progressed += counts->progressed;
    }
    // Runs after the chunks have all succeeded, so a report that breaks off deletes nothing. An
    // empty report skips the loop and comes straight here, where each of the device's rows counts
    // as stale.
    auto removed = database_->write([&](Connection& db) -> Result<void> {
        auto device = existingDevice(db, id);
        if (!device) return std::unexpected(device.error());
        // Every row of the device whose path (byte for byte) this report didn't write is a file no longer on it.
        std::unordered_set<std::string_view> written;
        written.reserve(books.size());
        // The set holds views into the strings of `books`, so `books` must stay unchanged while it
        // is in use.
        for (const auto& book : books) written.insert(book.path);
        // Ids are gathered first and deleted after the scan, so the table isn't changed under the
        // running query.
        Ids stale;
        auto status = db.forEachRow("SELECT \"rowid\", \"path\" FROM \"deviceBooks\" WHERE \"deviceID\" = ?", {id},
                                    [&](const Row& row) -> DbResult<void> {
                                        auto path = row.get<std::string>("path");
                                        auto rowID = row.get<std::int64_t>("rowid");
                                        if (!path) return std::unexpected(path.error());
                                        if (!rowID) return std::unexpected(rowID.error());
                                        if (!written.contains(*path)) stale.push_back(*rowID);
                                        return {};
                                    });
        if (!status) return failed<void>(status.error());
        if (auto s = db.execute(removeStaleSQL, {id, support::idsJSON(stale)}); !s) return failed<void>(s.error());
        return {};
    });
    if (!removed) return std::unexpected(removed.error());
    if (assignOwners) {
        // Fetched anew, as the person may have changed while the chunks were written; a device
        // gone by now simply gets no assignment. This step comes last because assignUnownedBooks
        // starts from the deviceBooks rows, which now match the report.
        auto device = this->device(id);
        if (!device) return failed<ConnectionRecord>(device.error());
        if (*device && (*device)->personID) {
            auto batch = assignUnownedBooks(**device, *(*device)->personID, at);
            if (!batch) return std::unexpected(batch.error());
            record.assigned = std::move(*batch);
        }
    }
    return record;
}

DbResult<std::vector<DeviceBook>> DeviceStore::deviceBooks(std::int64_t id) const {
    return database_->read([&](Connection& db) {
        // The path settles the order of files with equal titles.
        return DeviceBook::fetchAll(db, "WHERE \"deviceID\" = ? ORDER BY \"title\" COLLATE NOCASE, \"path\"", {id});
    });
}

DeviceStore::Result<std::vector<std::int64_t>> DeviceStore::booksOwnedByOthers(const std::vector<std::int64_t>& books,
                                                                               std::int64_t deviceID) const {
    return database_->read([&](Connection& db) -> Result<Ids> {
        auto device = existingDevice(db, deviceID);
        if (!device) return std::unexpected(device.error());
        // Without a person on the device there is nobody to compare owners with, so no book is
        // reported.
        if (!device->personID) return Ids{};
        auto owners = PeopleStore::ownersByBook(db, books);
        if (!owners) return failed<Ids>(owners.error());
        Ids others;
        for (auto book : books) {
            auto found = owners->find(book);
            // An ownerless book belongs to nobody else and is left out, as is one the device's
            // person shares with others.
            if (found == owners->end()) continue;
            if (std::ranges::find(found->second, *device->personID) == found->second.end()) others.push_back(book);
        }
        return others;
    });
}

DeviceStore::Result<std::vector<std::int64_t>> DeviceStore::queueBooks(const std::vector<std::int64_t>& books,
                                                                       std::int64_t deviceID,
                                                                       std::optional<std::int64_t> confirmedFor,
                                                                       double at) const {
    return database_->write([&](Connection& db) -> Result<Ids> {
        if (auto device = existingDevice(db, deviceID); !device) return std::unexpected(device.error());
        Ids queued;
        for (auto book : books) {
            if (auto s = db.execute(queueSQL, {deviceID, at, confirmedFor, book, deviceID}); !s)
                return failed<Ids>(s.error());
            // No changed row means the book was turned down by queueSQL or was already queued and
            // brought no confirmation. The answer therefore lists the books whose entry was added
            // or confirmed, not all that are in the queue.
            if (db.changesCount() > 0) queued.push_back(book);
        }
        return queued;
    });
}

DeviceStore::Result<DeviceStore::QueueSplit> DeviceStore::queuedCopies(std::int64_t deviceID) const {
    return database_->read([&](Connection& db) -> Result<QueueSplit> {
        auto device = existingDevice(db, deviceID);
        if (!device) return std::unexpected(device.error());
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> queue;
        auto status = db.forEachRow(queueRowsSQL, {deviceID}, [&](const Row& row) -> DbResult<void> {
            auto book = row.get<std::int64_t>("bookID");
            auto confirmed = row.get<std::optional<std::int64_t>>("confirmedFor");
            if (!book) return std::unexpected(book.error());
            if (!confirmed) return std::unexpected(confirmed.error());
            queue.emplace_back(*book, *confirmed);
            return {};
        });
        if (!status) return failed<QueueSplit>(status.error());
        QueueSplit split;
        // With nobody assigned, ownership can't be judged, so the whole queue is held, confirmed
        // entries included.
        if (!device->personID) {
            for (const auto& entry : queue) split.held.push_back(entry.first);
            return split;
        }
        const auto owner = *device->personID;
        Ids queuedIDs;
        for (const auto& entry : queue) queuedIDs.push_back(entry.first);
        auto owners = PeopleStore::ownersByBook(db, queuedIDs);
        if (!owners) return failed<QueueSplit>(owners.error());
        for (const auto& [book, confirmed] : queue) {
            // On a device of person 3, a book owned by 5 alone is held unless it was confirmed for
            // 3; an ownerless book goes through. A confirmation names a person, so once the device
            // passes to person 4 the one for 3 no longer counts. An empty `confirmed` never equals
            // an owner.
            const auto found = owners->find(book);
            const bool free = found == owners->end() || std::ranges::find(found->second, owner) != found->second.end() ||
                              confirmed == owner;
            (free ? split.toCopy : split.held).push_back(book);
        }
        return split;
    });
}

DbResult<void> DeviceStore::unqueueBook(const std::vector<std::int64_t>& books, std::int64_t deviceID) const {
    return database_->write([&](Connection& db) -> DbResult<void> {
        // Ids that aren't queued for this device match nothing and are ignored.
        return db.execute(
            "DELETE FROM \"deviceQueue\" WHERE \"deviceID\" = ? AND \"bookID\" IN (SELECT \"value\" FROM json_each(?))",
            {deviceID, support::idsJSON(books)});
    });
}

DbResult<std::vector<std::int64_t>> DeviceStore::queuedBookIDs(std::int64_t deviceID) const {
    // Same filter and order as queuedCopies, but without the split by owner.
    return database_->read([&](Connection& db) { return ids(db, queuedIDsSQL, {deviceID}, "bookID"); });
}

DbResult<bool> DeviceStore::recordCopy(std::int64_t bookID, std::int64_t deviceID, const std::string& path,
                                       double at) const {
    return database_->write([&](Connection& db) -> DbResult<bool> {
        // Device, path and book are bound twice, once for each half of the UNION.
        auto other = db.fetchOne(otherBookAtPathSQL, {deviceID, path, bookID, deviceID, path, bookID});
        if (!other) return std::unexpected(other.error());
        // Tested before anything is written: on false the copy record, the file list and the queue
        // stay as they were, so the book remains queued. Copying the same book to the same path
        // again isn't a clash and just renews the record.
        if (*other) return false;
        if (auto s = db.execute(recordCopySQL, {bookID, deviceID, path, at}); !s) return std::unexpected(s.error());
        if (auto s = db.execute("DELETE FROM \"deviceQueue\" WHERE \"deviceID\" = ? AND \"bookID\" = ?",
                                {deviceID, bookID});
            !s)
            return std::unexpected(s.error());
        // Lists the file at once, so queueBooks already sees the book as present before the
        // device's next report. For a book id that isn't in the catalog the SELECT yields no row
        // and nothing is listed.
        if (auto s = db.execute(listCopySQL, {deviceID, path, bookID}); !s) return std::unexpected(s.error());
        return true;
    });
}

}  // namespace tomery::catalog
