/*
 * Builds the errors of collection operations, turns them into messages and compares them. The
 * named constructors set a kind and, for a taken name or an unknown id, the one value that goes
 * with it; description and operator== then switch on the kind and read only the data belonging to
 * it.
 */
#include "Catalog/Stores/CollectionError.hpp"

namespace tomery::catalog {

CollectionError::CollectionError(DatabaseError error) : databaseError(std::move(error)) {}

CollectionError CollectionError::nameTaken(std::string name) {
    CollectionError e(Kind::nameTaken);
    e.name = std::move(name);
    return e;
}

CollectionError CollectionError::notFound(std::int64_t id) {
    CollectionError e(Kind::notFound);
    e.id = id;
    return e;
}

CollectionError CollectionError::emptyName() { return CollectionError(Kind::emptyName); }

CollectionError CollectionError::emptyQuery() { return CollectionError(Kind::emptyQuery); }

std::string CollectionError::description() const {
    switch (kind) {
    case Kind::nameTaken: return "There's already a collection called \u201C" + name + "\u201D.";
    case Kind::notFound: return "No collection has id " + std::to_string(id) + ".";
    case Kind::emptyName: return "A collection needs a name.";
    case Kind::emptyQuery: return "A collection needs a search.";
    // The database's own message is passed through, or an empty text if no error is held.
    case Kind::database: return databaseError ? databaseError->description() : std::string();
    }
    return {};
}

// Database errors match only if both sides hold one and its code and message agree.
bool CollectionError::operator==(const CollectionError& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::nameTaken: return name == other.name;
    case Kind::notFound: return id == other.id;
    case Kind::database:
        return databaseError && other.databaseError && databaseError->code == other.databaseError->code &&
               databaseError->message == other.databaseError->message;
    // The kinds left, an empty name and an empty query, carry no data, so the equal kind is
    // enough.
    default: return true;
    }
}

}  // namespace tomery::catalog
