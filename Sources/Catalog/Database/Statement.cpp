/*
 * Carries one prepared SQLite statement from binding through stepping to reading its columns.
 * Arguments are bound while the statement is reset; each step then either stands on a row, whose
 * columns can be read until the next step, or ends the run. Both the end and a failure reset the
 * handle and tell the connection, so the statement can run again with its bindings kept.
 */
#include "Catalog/Database/Statement.hpp"

#include "Catalog/Database/Connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <string>

namespace tomery::catalog {

// Takes over the handle, which the destructor finalizes. The column names are read once here and
// shared by every Row made later.
Statement::Statement(Connection& connection, sqlite3_stmt* handle, std::string sql)
    : connection_(connection), handle_(handle), sql_(std::move(sql)) {
    const int count = sqlite3_column_count(handle_);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(handle_, i);
        // SQLite gives null when memory runs out; an empty name keeps the later names at their
        // positions.
        names.emplace_back(name ? name : "");
    }
    columns_ = std::make_shared<const ColumnNames>(std::move(names));
}

Statement::~Statement() { sqlite3_finalize(handle_); }

int Statement::parameterCount() const { return sqlite3_bind_parameter_count(handle_); }

bool Statement::isReadOnly() const { return sqlite3_stmt_readonly(handle_) != 0; }

// Bindings survive a reset. Clearing started_ makes the next step announce a new run to the
// connection.
void Statement::reset() {
    sqlite3_reset(handle_);
    started_ = false;
}

// Positions count from 1. SQLite refuses to bind on a statement that was stepped and not reset.
DbResult<void> Statement::bind(int index, const DatabaseValue& value) {
    int rc = SQLITE_OK;
    const auto& storage = value.storage();
    if (std::holds_alternative<std::monostate>(storage)) {
        rc = sqlite3_bind_null(handle_, index);
    } else if (auto i = value.integer()) {
        rc = sqlite3_bind_int64(handle_, index, *i);
    } else if (auto d = value.real()) {
        rc = sqlite3_bind_double(handle_, index, *d);
    } else if (auto s = value.text()) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may go away after the call.
        rc = sqlite3_bind_text64(handle_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto b = value.blob()) {
        rc = sqlite3_bind_blob64(handle_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(connection_.lastError(sql_));
    return {};
}

// SQLITE_STATIC makes no copy: the caller must keep the text alive and unchanged until the
// parameter is bound anew or the statement is finalized.
DbResult<void> Statement::bindTextInPlace(int index, std::string_view text) {
    if (sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(connection_.lastError(sql_));
    return {};
}

// Resets first, since binding needs it, and clears the old values so none leaks into this run. Two
// arguments for three parameters fail before anything is bound.
DbResult<void> Statement::bind(std::span<const DatabaseValue> arguments) {
    reset();
    sqlite3_clear_bindings(handle_);
    const int expected = parameterCount();
    if (static_cast<int>(arguments.size()) != expected)
        return std::unexpected(DatabaseError::misuse(
            fmt::format("The statement takes {} arguments, {} given: {}", expected, arguments.size(), sql_)));
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (auto status = bind(static_cast<int>(i) + 1, arguments[i]); !status) return status;
    return {};
}

DbResult<void> Statement::bind(std::string_view name, const DatabaseValue& value) {
    // The name includes its prefix, as in ":id". The copy supplies the terminating zero that
    // SQLite needs, and index 0 means no such parameter.
    const int index = sqlite3_bind_parameter_index(handle_, std::string(name).c_str());
    if (index == 0)
        return std::unexpected(DatabaseError::misuse(fmt::format("The statement has no parameter {}: {}", name, sql_)));
    return bind(index, value);
}

DbResult<bool> Statement::step() {
    if (!started_) {
        started_ = true;
        connection_.statementWillStep(*this);
    }
    // Statements that virtual tables prepare while this one runs are their own business: record nothing.
    auto previous = connection_.pushSink({});
    const int rc = sqlite3_step(handle_);
    connection_.popSink(previous);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        // Without this reset the next bind would be refused.
        sqlite3_reset(handle_);
        started_ = false;
        connection_.statementDidStop();
        return false;
    }
    // The error is taken before the reset and the notice to the connection, so neither can replace
    // it.
    auto error = connection_.lastError(sql_);
    sqlite3_reset(handle_);
    started_ = false;
    connection_.statementDidStop();
    return std::unexpected(std::move(error));
}

// Steps to the end and drops any rows on the way.
DbResult<void> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
    }
}

// Ask for the kind before reading the value, because a converting read leaves the reported type
// undefined.
Statement::Kind Statement::kind(int column) const {
    switch (sqlite3_column_type(handle_, column)) {
    case SQLITE_INTEGER: return Kind::integer;
    case SQLITE_FLOAT: return Kind::real;
    case SQLITE_TEXT: return Kind::text;
    case SQLITE_BLOB: return Kind::blob;
    default: return Kind::null;
    }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(handle_, column); }

double Statement::real(int column) const { return sqlite3_column_double(handle_, column); }

// The view points into SQLite's memory and ends with the next step or reset. NULL and empty text
// both give an empty view; kind() tells them apart.
std::string_view Statement::text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
    if (!text) return {};
    // The length is asked after the text, so it counts the UTF-8 bytes just returned.
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, column))};
}

// Copies every value, so the row stays valid after the statement moves on.
Row Statement::row() const {
    const int count = sqlite3_column_count(handle_);
    std::vector<DatabaseValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        switch (sqlite3_column_type(handle_, i)) {
        case SQLITE_INTEGER:
            values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(handle_, i)));
            break;
        case SQLITE_FLOAT:
            values.emplace_back(sqlite3_column_double(handle_, i));
            break;
        case SQLITE_TEXT: {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, i));
            values.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, i))));
            break;
        }
        case SQLITE_BLOB: {
            auto data = static_cast<const unsigned char*>(sqlite3_column_blob(handle_, i));
            Blob blob;
            // An empty blob comes as a null pointer with length 0, which makes an empty range.
            blob.bytes.assign(data, data + sqlite3_column_bytes(handle_, i));
            values.emplace_back(std::move(blob));
            break;
        }
        default:
            values.emplace_back();
        }
    }
    return Row(columns_, std::move(values));
}

}  // namespace tomery::catalog
