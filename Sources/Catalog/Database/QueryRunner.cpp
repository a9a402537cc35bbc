#include "Catalog/Database/QueryRunner.hpp"

#include "Catalog/Threads/TaskGroup.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fmt/format.h>
#include <sqlite3.h>

namespace tomery::catalog {

namespace {

constexpr int progressSteps = 1000;

bool isDenied(const char* function) {
    if (!function) return false;
    std::string name(function);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::ranges::find(QueryRunner::deniedFunctions, name) != QueryRunner::deniedFunctions.end();
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

}  // namespace

struct QueryRunner::Reader {
    sqlite3* db = nullptr;
    bool preparing = false;
    std::string denied;  // what the authorizer refused while preparing
    std::chrono::nanoseconds deadline{};
    bool timedOut = false;

    ~Reader() { sqlite3_close_v2(db); }

    static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
        auto* reader = static_cast<Reader*>(self);
        if (!reader->preparing) return SQLITE_OK;  // statements SQLite prepares for itself while stepping
        switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            if (!isDenied(b)) return SQLITE_OK;
            reader->denied = fmt::format("The function {} can't run here.", b);
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            if (!b) return SQLITE_OK;
            reader->denied = fmt::format("PRAGMA {} can't be set here.", a ? a : "");
            return SQLITE_DENY;
        default:
            if (reader->denied.empty()) reader->denied = "Only reading is allowed here.";
            return SQLITE_DENY;
        }
    }

    static int progress(void* self) {
        auto* reader = static_cast<Reader*>(self);
        if (TaskGroup::bootTime() < reader->deadline) return 0;
        reader->timedOut = true;
        return 1;  // interrupts the statement
    }

    DatabaseError error() const {
        return DatabaseError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    }
};

QueryRunner::QueryRunner(std::string path) : path_(std::move(path)) {}

QueryRunner::~QueryRunner() = default;

std::expected<std::unique_ptr<QueryRunner::Reader>, QueryError> QueryRunner::acquire(
    std::chrono::nanoseconds deadline) const {
    {
        std::unique_lock lock(mutex_);
        while (idle_.empty() && opened_ >= maximumConnections) {
            const auto left = deadline - TaskGroup::bootTime();
            if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(QueryRefusal::timedOut({}));
            released_.wait_for(lock, left);
        }
        if (!idle_.empty()) {
            auto reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        ++opened_;
    }
    auto reader = std::make_unique<Reader>();
    auto fail = [&](DatabaseError error) -> std::expected<std::unique_ptr<Reader>, QueryError> {
        reader.reset();
        std::lock_guard lock(mutex_);
        --opened_;
        released_.notify_one();
        return std::unexpected(std::move(error));
    };
    const int rc = sqlite3_open_v2(path_.c_str(), &reader->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return fail(reader->db ? reader->error() : DatabaseError::sqlite(rc, sqlite3_errstr(rc)));
    sqlite3* db = reader->db;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, maximumValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, maximumSQLBytes);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    if (sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(reader->error());
    sqlite3_set_authorizer(db, &Reader::authorize, reader.get());
    return reader;
}

void QueryRunner::release(std::unique_ptr<Reader> reader) const {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
    released_.notify_one();
}

// Hands the connection back however the call ends.
struct QueryRunner::Lease {
    const QueryRunner& runner;
    std::unique_ptr<Reader> reader;
    ~Lease() {
        sqlite3_progress_handler(reader->db, 0, nullptr, nullptr);
        reader->preparing = false;
        runner.release(std::move(reader));
    }
};

std::expected<QueryResult, QueryError> QueryRunner::run(std::string_view sql,
                                                        const std::vector<QueryValue>& arguments,
                                                        std::int64_t limit,
                                                        std::chrono::nanoseconds timeLimit) const {
    const auto deadline = TaskGroup::bootTime() + timeLimit;
    auto acquired = acquire(deadline);
    if (!acquired) {
        if (const auto* r = acquired.error().refusal(); r && r->kind == QueryRefusal::Kind::timedOut)
            return std::unexpected(QueryRefusal::timedOut(timeLimit));
        return std::unexpected(acquired.error());
    }
    Lease lease{*this, std::move(*acquired)};
    Reader& reader = *lease.reader;
    sqlite3* db = reader.db;
    reader.deadline = deadline;
    reader.timedOut = false;
    reader.denied.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TaskGroup::bootTime()).count();
    sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::int64_t>(left, 1, 60'000)));
    sqlite3_progress_handler(db, progressSteps, &Reader::progress, &reader);

    auto failure = [&]() -> QueryError {
        if (reader.timedOut) return QueryRefusal::timedOut(timeLimit);
        if (!reader.denied.empty()) return DatabaseError::sqlite(SQLITE_AUTH, reader.denied);
        return reader.error();
    };

    // Prepare: exactly one statement, anything after it only white space, comments and semicolons.
    reader.preparing = true;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    StatementHandle statement(raw);
    if (rc != SQLITE_OK) {
        reader.preparing = false;
        return std::unexpected(failure());
    }
    if (tail && tail < sql.data() + sql.size()) {
        sqlite3_stmt* next = nullptr;
        const int more = sqlite3_prepare_v3(db, tail, static_cast<int>(sql.data() + sql.size() - tail), 0, &next,
                                            nullptr);
        StatementHandle following(next);
        if (more != SQLITE_OK || following) {
            reader.preparing = false;
            return std::unexpected(DatabaseError::misuse("The text holds more than one statement; nothing ran."));
        }
    }
    reader.preparing = false;
    if (!statement || !sqlite3_stmt_readonly(statement.get())) return std::unexpected(QueryRefusal::notARead());

    const int parameters = sqlite3_bind_parameter_count(statement.get());
    if (static_cast<std::size_t>(parameters) != arguments.size())
        return std::unexpected(DatabaseError::misuse(
            fmt::format("The statement takes {} arguments, {} given.", parameters, arguments.size())));
    for (int i = 0; i < parameters; ++i) {
        const auto& value = arguments[static_cast<std::size_t>(i)];
        if (const auto* n = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(statement.get(), i + 1, *n);
        else if (const auto* d = std::get_if<double>(&value))
            rc = sqlite3_bind_double(statement.get(), i + 1, *d);
        else if (const auto* s = std::get_if<std::string>(&value))
            rc = sqlite3_bind_text64(statement.get(), i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            rc = sqlite3_bind_null(statement.get(), i + 1);
        if (rc != SQLITE_OK) return std::unexpected(reader.error());
    }

    QueryResult result;
    const int columns = sqlite3_column_count(statement.get());
    result.columns.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(statement.get(), c);
        result.columns.emplace_back(name ? name : "");
    }
    const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    result.rows.reserve(std::min<std::size_t>(kept, 8192));
    std::size_t textBytes = 0;
    while (true) {
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(failure());
        if (result.rows.size() >= kept) {
            result.hasMore = true;
            break;
        }
        std::vector<QueryValue> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement.get(), c)) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement.get(), c)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(statement.get(), c));
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), c));
                textBytes += size;
                if (textBytes > maximumResultBytes) return std::unexpected(QueryRefusal::tooLarge());
                row.emplace_back(std::string(text ? text : "", text ? size : 0));
                break;
            }
            case SQLITE_BLOB:
                row.emplace_back(QueryBlob{sqlite3_column_bytes(statement.get(), c)});
                break;
            default:
                row.emplace_back(nullptr);
            }
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

}  // namespace tomery::catalog
