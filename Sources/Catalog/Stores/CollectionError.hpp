#pragma once
// Why a smart-collection change was refused, or the database error that stopped it. The description is the text
// the collection sheet and the assistant show.
#include "Catalog/Database/DatabaseError.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tomery::catalog {

struct CollectionError {
    enum class Kind { nameTaken, notFound, emptyName, emptyQuery, database };

    Kind kind = Kind::database;
    std::string name;       // nameTaken
    std::int64_t id = 0;    // notFound
    std::optional<DatabaseError> databaseError;  // database

    CollectionError(DatabaseError error);  // NOLINT: the database layer makes these from its own errors
    static CollectionError nameTaken(std::string name);
    static CollectionError notFound(std::int64_t id);
    static CollectionError emptyName();
    static CollectionError emptyQuery();

    std::string description() const;

    // Same kind and payload (names compared exactly; database errors by code and message).
    bool operator==(const CollectionError& other) const;

private:
    explicit CollectionError(Kind kind) : kind(kind) {}
};

}  // namespace tomery::catalog
