/*
 * Builds errors tagged by kind and turns them into text. The code field holds an SQLite code or an
 * errno depending on the kind, and 0 for the rest, so it means nothing without the kind. Only
 * SQLite errors carry their SQL, which the description leaves out.
 */
#include "Catalog/Database/DatabaseError.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tomery::catalog {

DatabaseError DatabaseError::sqlite(int code, std::string message, std::string sql) {
    return {Kind::sqlite, code, std::move(message), std::move(sql)};
}

DatabaseError DatabaseError::fileSystem(int errnoCode, std::string message) {
    return {Kind::fileSystem, errnoCode, std::move(message), {}};
}

DatabaseError DatabaseError::missingColumn(std::string message) {
    return {Kind::missingColumn, 0, std::move(message), {}};
}

DatabaseError DatabaseError::dataCorruption(std::string message) {
    return {Kind::dataCorruption, 0, std::move(message), {}};
}

DatabaseError DatabaseError::misuse(std::string message) {
    return {Kind::misuse, 0, std::move(message), {}};
}

std::string DatabaseError::description() const {
    // SQLITE_FULL: the disk, as the system would say it.
    if (kind == Kind::sqlite && (code & 0xff) == 13) return "No space left on device";
    // The mask above drops the extended part of a code: 266 & 0xff is 10, not 13, so it is printed
    // here in full as 266.
    if (kind == Kind::sqlite) return fmt::format("SQLite error {}: {}", code, message);
    return message;
}

}  // namespace tomery::catalog
