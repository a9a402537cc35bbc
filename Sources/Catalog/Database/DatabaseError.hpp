#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tomery::catalog {

// A failure of the database layer. `message` is SQLite's own message (or the file system's / the decoder's);
// `code` is SQLite's extended result code, or errno for file system errors.
struct DatabaseError {
    enum class Kind {
        sqlite,          // SQLite returned an error code
        fileSystem,      // a file or folder operation failed
        missingColumn,   // a required column is absent from a row or NULL
        dataCorruption,  // a stored value can't be decoded (unknown enumeration code, wrong type)
        misuse,          // the layer was used in a way it doesn't allow
    };

    Kind kind = Kind::sqlite;
    int code = 0;
    std::string message;
    std::string sql;  // the statement that failed, when there is one

    static DatabaseError sqlite(int code, std::string message, std::string sql = {});
    static DatabaseError fileSystem(int errnoCode, std::string message);
    static DatabaseError missingColumn(std::string message);
    static DatabaseError dataCorruption(std::string message);
    static DatabaseError misuse(std::string message);

    // SQLite's primary result code (the low byte of the extended code); 0 for errors that aren't SQLite's.
    int primaryCode() const { return kind == Kind::sqlite ? (code & 0xff) : 0; }
    // The text shown to a person: the message, with SQLite's code name when there is one.
    std::string description() const;
};

template <class T>
using DbResult = std::expected<T, DatabaseError>;

}  // namespace tomery::catalog
