#pragma once
// The household and who owns which books. People are added, renamed, described and removed here; every change of a
// book's owners is one batch (an "ownerBatches" row with its summary in words and one "ownerBatchChanges" row per
// owner given or taken, keeping how a removed owner had the book), so that undoing it restores the owners exactly.
//
// Holds nothing but the shared writer: callable from any thread. Each operation is one read or one write
// transaction; the writer serialises writes, so a name check and the insert that follows can't race another write.
// Lists of book ids of any length are bound as one JSON array.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/OwnerBatch.hpp"
#include "Catalog/Records/OwnerChange.hpp"
#include "Catalog/Records/OwnerSource.hpp"
#include "Catalog/Records/Person.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tomery::catalog {

class PeopleStore : public CatalogStore {
public:
    // What the store refuses; the description is the text shown as it stands.
    struct Failure {
        enum class Kind { nameTaken, noSuchPerson, emptyName, cannotRemoveYou };
        Kind kind = Kind::emptyName;
        std::string name;           // nameTaken: the cleaned name asked for
        std::int64_t personID = 0;  // noSuchPerson

        static Failure nameTaken(std::string name) { return {Kind::nameTaken, std::move(name), 0}; }
        static Failure noSuchPerson(std::int64_t id) { return {Kind::noSuchPerson, {}, id}; }
        static Failure emptyName() { return {Kind::emptyName, {}, 0}; }
        static Failure cannotRemoveYou() { return {Kind::cannotRemoveYou, {}, 0}; }

        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    // A refusal of the store, or the database's own error unchanged.
    struct Error {
        std::variant<Failure, DatabaseError> value;

        Error(Failure failure) : value(std::move(failure)) {}        // NOLINT: either kind converts
        Error(DatabaseError error) : value(std::move(error)) {}      // NOLINT
        const Failure* failure() const { return std::get_if<Failure>(&value); }
        const DatabaseError* databaseError() const { return std::get_if<DatabaseError>(&value); }
        std::string description() const;
    };
    template <class T>
    using Result = std::expected<T, Error>;

    using CatalogStore::CatalogStore;

    // Everyone, the self person first, then by name without regard to ASCII case.
    DbResult<std::vector<Person>> allPeople() const;
    DbResult<std::optional<Person>> person(std::int64_t id) const;

    // `name` is trimmed of white space and line breaks and must leave something; `likes` is stored as given.
    // `createdAt` in seconds since 1970.
    Result<Person> addPerson(const std::string& name, const std::string& likes, double createdAt) const;
    // Renames and/or re-describes; with neither, only checks that the person exists.
    Result<void> updatePerson(std::int64_t id, const std::optional<std::string>& name,
                              const std::optional<std::string>& likes) const;
    // Removes a person (never the self person): their owner rows and reading progress go with them, their books
    // stay; a new-book owner setting naming them goes back to nobody.
    Result<void> removePerson(std::int64_t id) const;

    // The owners of each given book that has any, in person id order, read on the caller's connection.
    static DbResult<std::map<std::int64_t, std::vector<std::int64_t>>> ownersByBook(
        Connection& db, const std::vector<std::int64_t>& books);

    // Changes the owners of the given books (those in the library; deleted and unknown ids drop out) as one
    // batch. None when nothing changed (then nothing is written). A person id with no person refuses the whole
    // call with noSuchPerson of the smallest such id. `summary` none composes one ("Gave 2 books to Ann").
    Result<std::optional<OwnerBatch>> recordOwnerBatch(const std::vector<std::int64_t>& books,
                                                       const std::vector<std::int64_t>& people, OwnerChange change,
                                                       OwnerSource source, const std::optional<std::string>& summary,
                                                       double at) const;
    // The same as a step inside the caller's write transaction. With `existingBatch`, the changes join that batch
    // (no batch row is written and no summary used) and the result is that batch.
    static Result<std::optional<OwnerBatch>> recordOwnerBatch(Connection& db, const std::vector<std::int64_t>& books,
                                                              const std::vector<std::int64_t>& people,
                                                              OwnerChange change, OwnerSource source,
                                                              const std::optional<std::string>& summary, double at,
                                                              std::optional<std::int64_t> existingBatch);

    // The newest batch still standing, of `source` when one is given.
    DbResult<std::optional<OwnerBatch>> lastOwnerBatch(std::optional<OwnerSource> source = std::nullopt) const;
    // Puts the owners back as they were before the batch; false when the batch doesn't exist or was undone.
    // Any standing batch can be undone, not only the newest.
    DbResult<bool> undoOwnerBatch(std::int64_t batchID, double at) const;

    // The summary of a batch from its added and removed (book, person) pairs: "Gave 3 books to you and Ann, took
    // 1 book from Bob". `names` maps person ids to display names ("you" for the self person).
    static std::string composeSummary(const std::vector<std::pair<std::int64_t, std::int64_t>>& added,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& removed,
                                      const std::map<std::int64_t, std::string>& names);
};

}  // namespace tomery::catalog
