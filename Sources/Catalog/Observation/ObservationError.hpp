#pragma once
// Why an observed request has no value: the database failed, or the observation was cancelled before it had one.
#include "Catalog/Database/DatabaseError.hpp"

#include <expected>

namespace tomery::catalog {

struct ObservationError {
    DatabaseError database;
    bool cancelled = false;

    ObservationError(DatabaseError error) : database(std::move(error)) {}
    static ObservationError cancellation() {
        ObservationError error(DatabaseError::misuse("The observation was cancelled."));
        error.cancelled = true;
        return error;
    }
    std::string description() const { return database.description(); }
};

template <class T>
using ObservedResult = std::expected<T, ObservationError>;

}  // namespace tomery::catalog
