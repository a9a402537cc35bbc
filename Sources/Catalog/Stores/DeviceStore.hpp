#pragma once
// Everything the catalog keeps about e-readers: the devices, the files each held at its last connection, the books
// waiting to be copied to each, the copies made and the reading progress a device reports for its owner.
//
// Holds nothing but the shared writer: callable from any thread. Each operation is one read or one write, except
// recordBooks and assignUnownedBooks, which commit 250 books per write (a failure stops there and keeps the earlier
// chunks; the next connection records the device again from scratch). Lists of ids or paths of any length are
// bound as one JSON array.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Records/ConnectionRecord.hpp"
#include "Catalog/Records/Device.hpp"
#include "Catalog/Records/DeviceBook.hpp"
#include "Catalog/Records/FoundBook.hpp"
#include "Catalog/Records/OwnerBatch.hpp"
#include "Catalog/Stores/CatalogStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tomery::catalog {

class DeviceStore : public CatalogStore {
public:
    // What the store refuses; the description is the text shown as it stands.
    struct Failure {
        enum class Kind { noSuchDevice, emptyName, noSuchBook };
        Kind kind = Kind::emptyName;
        std::int64_t deviceID = 0;  // noSuchDevice
        std::int64_t bookID = 0;    // noSuchBook

        static Failure noSuchDevice(std::int64_t id) { return {Kind::noSuchDevice, id}; }
        static Failure emptyName() { return {Kind::emptyName, 0}; }
        static Failure noSuchBook(std::int64_t id) { return {Kind::noSuchBook, 0, id}; }

        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    // A refusal of this store, the people store's noSuchPerson, or the database's own error unchanged.
    struct Error {
        std::variant<Failure, PeopleStore::Failure, DatabaseError> value;

        Error(Failure failure) : value(failure) {}                       // NOLINT: each kind converts
        Error(PeopleStore::Failure failure) : value(std::move(failure)) {}  // NOLINT
        Error(DatabaseError error) : value(std::move(error)) {}          // NOLINT
        Error(PeopleStore::Error error);                                 // NOLINT
        const Failure* failure() const { return std::get_if<Failure>(&value); }
        const PeopleStore::Failure* peopleFailure() const { return std::get_if<PeopleStore::Failure>(&value); }
        const DatabaseError* databaseError() const { return std::get_if<DatabaseError>(&value); }
        std::string description() const;
    };
    template <class T>
    using Result = std::expected<T, Error>;

    struct Connected {
        Device device;
        bool isNew = false;
    };
    // A device's queue split by ownership: the books to copy now and those held for a confirmation.
    struct QueueSplit {
        std::vector<std::int64_t> toCopy;
        std::vector<std::int64_t> held;
        bool operator==(const QueueSplit&) const = default;
    };

    // How many found books, or unowned books, one write takes.
    static constexpr std::size_t chunkSize = 250;

    using CatalogStore::CatalogStore;

    // Every device, most recently seen first.
    DbResult<std::vector<Device>> allDevices() const;
    DbResult<std::optional<Device>> device(std::int64_t id) const;
    // The device with exactly that serial (letter case counts).
    DbResult<std::optional<Device>> deviceWithSerial(const std::string& serial) const;

    // A known serial gets the new model and time (name, kind and owner stay); a new one a row of its own, named
    // after its model and made distinct from every other device's name ("Reader", "Reader 2", …).
    DbResult<Connected> recordConnection(const std::string& serial, const std::string& kind, const std::string& model,
                                         double at) const;
    // The name is trimmed of white space and line breaks; names need not be unique.
    Result<void> renameDevice(std::int64_t id, const std::string& name) const;
    // Sets or clears the owner. Giving an owner to a device that had none, with `assignUnowned`, also gives that
    // person the device's books that belong to nobody, as one owner batch (its result).
    Result<std::optional<OwnerBatch>> assignPerson(std::int64_t id, std::optional<std::int64_t> personID,
                                                   bool assignUnowned, double at) const;
    // Gives the library books the device held at its last connection that nobody owns to the person, as one batch
    // of source device written 250 books at a time.
    Result<std::optional<OwnerBatch>> assignUnownedBooks(const Device& device, std::int64_t personID, double at) const;
    // Removes the device with its file list, queue and copy records; reading progress stays. A missing id is fine.
    DbResult<void> forgetDevice(std::int64_t id) const;

    // Records what the device holds now (one row per path key), matches the files to library books (by the copy
    // record of the path, else by an unambiguous title and author), merges reported progress into the owner's
    // (`readProgress`), removes rows of files no longer there and, with `assignOwners`, gives the device's unowned
    // books to its owner.
    Result<ConnectionRecord> recordBooks(std::int64_t id, const std::vector<FoundBook>& books, bool readProgress,
                                         bool assignOwners, double at) const;
    // The one library book (not in Recently Deleted) with that title (trimmed of spaces and tabs) and author (any
    // when empty), both compared without ASCII case in NFC; none when no book or several match.
    static DbResult<std::optional<std::int64_t>> matchFoundBook(Connection& db, const std::string& title,
                                                                const std::string& author);
    // `matchFoundBook` for each of `books`, in their order.
    static DbResult<std::vector<std::optional<std::int64_t>>> matchFoundBooks(Connection& db,
                                                                             std::span<const FoundBook> books);
    // The device's files, by title without ASCII case, then path.
    DbResult<std::vector<DeviceBook>> deviceBooks(std::int64_t id) const;

    // Of the given books (order and repeats kept), those that have owners, none of them the device's owner. Empty
    // for a device without an owner.
    Result<std::vector<std::int64_t>> booksOwnedByOthers(const std::vector<std::int64_t>& books,
                                                         std::int64_t deviceID) const;
    // Queues the books (not those in Recently Deleted or already on the device); the result are the ids whose row
    // was added, or whose confirmation was replaced by a given one. A queued book keeps its queued time.
    Result<std::vector<std::int64_t>> queueBooks(const std::vector<std::int64_t>& books, std::int64_t deviceID,
                                                 std::optional<std::int64_t> confirmedFor, double at) const;
    // The queue in order, books in Recently Deleted left out, split by whether the device's owner may have them.
    Result<QueueSplit> queuedCopies(std::int64_t deviceID) const;
    DbResult<void> unqueueBook(const std::vector<std::int64_t>& books, std::int64_t deviceID) const;
    DbResult<std::vector<std::int64_t>> queuedBookIDs(std::int64_t deviceID) const;
    // Records a copy put on the device at `path`: false (nothing written) when the catalog already places another
    // book there on that device.
    DbResult<bool> recordCopy(std::int64_t bookID, std::int64_t deviceID, const std::string& path, double at) const;
};

}  // namespace tomery::catalog
