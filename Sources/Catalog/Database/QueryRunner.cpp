/*
 * Runs one reading statement against the catalog within limits of time, memory and temporary
 * space. run() borrows a Reader, which is one connection, through acquire(), prepares the text
 * under an authorizer or takes a kept statement, then binds, steps and copies rows; a Lease
 * returns the connection on every way out. A deadline or stop request reaches the statement
 * through the progress handler, the watchdog's thread or a stop callback, each leaving a flag on
 * the Reader, and failure() turns the flags into the refusal reported. Temporary files go through
 * a file layer that charges them to the Reader's budget.
 */
#include "Catalog/Database/QueryRunner.hpp"

#include "Catalog/Database/Connection.hpp"

#include "Catalog/Threads/Memory.hpp"
#include "Catalog/Threads/TaskGroup.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <sqlite3.h>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace tomery::catalog {

namespace {

constexpr int progressSteps = 1000;
// Statements kept prepared per connection, by their text, the last used last.
constexpr std::size_t keptStatements = 16;
constexpr std::size_t largeBytes = 4 * 1024 * 1024;

// SQL function names ignore case, so the name is lowered before the search; an entry of
// `deniedFunctions` can match only if it is written in lower case.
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

bool isReadPragma(const char* pragma) {
    if (!pragma) return false;
    std::string name(pragma);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::ranges::find(QueryRunner::readPragmas, name) != QueryRunner::readPragmas.end();
}

// What SQLite asks while it connects a virtual table: the columns of the schema table it reads the table from.
bool isSchemaRead(const char* table) {
    return table && (std::strcmp(table, "sqlite_master") == 0 || std::strcmp(table, "sqlite_temp_master") == 0);
}

// Linear forms of SQLite's instr, replace and two-argument trims, whose built-in forms compare every position with
// the whole pattern.
std::string_view textOf(sqlite3_value* value) {
    // The text is asked for before its length, because the first call may convert the value and
    // change the length. The view points into SQLite's memory and holds only until the value is
    // converted again. NULL gives an empty view, so callers that must tell it from '' check
    // separately.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

std::string_view blobOf(sqlite3_value* value) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

// The offset returned counts from the haystack's start, not from `from`. An empty needle is found
// at `from` itself, so instr(x, '') is 1; replaceFunction turns an empty pattern away first, since
// its loop would never advance.
std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from;
    if (from > haystack.size()) return std::string_view::npos;
    const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data()) : std::string_view::npos;
}

void instrFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    const int haystackType = sqlite3_value_type(argv[0]);
    const int needleType = sqlite3_value_type(argv[1]);
    if (haystackType == SQLITE_NULL || needleType == SQLITE_NULL) return;
    if (haystackType == SQLITE_BLOB && needleType == SQLITE_BLOB) {
        const auto haystack = blobOf(argv[0]);
        const auto needle = blobOf(argv[1]);
        const auto at = findBytes(haystack, needle, 0);
        sqlite3_result_int64(context, at == std::string_view::npos ? 0 : static_cast<sqlite3_int64>(at) + 1);
        return;
    }
    const auto haystack = textOf(argv[0]);
    const auto needle = textOf(argv[1]);
    // NULL arguments have already left, so a null text here means the conversion ran out of
    // memory.
    if (!sqlite3_value_text(argv[0]) || !sqlite3_value_text(argv[1])) return sqlite3_result_error_nomem(context);
    const auto at = findBytes(haystack, needle, 0);
    if (at == std::string_view::npos) return sqlite3_result_int64(context, 0);
    // The byte offset becomes a 1-based character position by counting the bytes before it that
    // start a UTF-8 character. In instr('éa', 'a') the offset is 2, only the first of those two
    // bytes counts, and the answer is 2.
    sqlite3_int64 characters = 1;
    for (std::size_t i = 0; i < at; ++i)
        if ((static_cast<unsigned char>(haystack[i]) & 0xC0) != 0x80) ++characters;
    sqlite3_result_int64(context, characters);
}

void replaceFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    // Returning without a result answers NULL, so a NULL argument gives NULL, except that an empty
    // pattern returns the first argument before the replacement is looked at.
    if (!sqlite3_value_text(argv[0])) return;
    const auto text = textOf(argv[0]);
    if (!sqlite3_value_text(argv[1])) return;
    const auto pattern = textOf(argv[1]);
    if (pattern.empty()) return sqlite3_result_value(context, argv[0]);
    if (!sqlite3_value_text(argv[2])) return;
    const auto replacement = textOf(argv[2]);
    const auto limit = static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    std::string out;
    std::size_t from = 0;
    // Matches don't overlap and inserted text isn't searched again: replace('aaa', 'aa', 'b')
    // matches at 0, moves `from` to 2, finds nothing in the last 'a' and gives 'ba'. The size is
    // checked after each match, so the call fails before `out` grows far past the limit.
    for (auto at = findBytes(text, pattern, 0); at != std::string_view::npos; at = findBytes(text, pattern, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + pattern.size();
        if (out.size() > limit) return sqlite3_result_error_toobig(context);
    }
    out.append(text.substr(from));
    if (out.size() > limit) return sqlite3_result_error_toobig(context);
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The length of the UTF-8 character that starts at `at`.
std::size_t characterLength(std::string_view text, std::size_t at) {
    // The byte at `at` counts even if it is a stray continuation byte, so the length is at least 1
    // and loops over malformed text still advance.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

// Bit 1 of `Sides` trims the left and bit 2 the right, so 3 does both. A hash set of the
// characters to trim keeps each test cheap however many there are. Characters are compared whole:
// trim('éaé', 'é') moves `begin` from 0 to 2 and `end` from 5 to 3, leaving 'a'.
template <int Sides>
void trimFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    if (!sqlite3_value_text(argv[0])) return;
    const auto text = textOf(argv[0]);
    if (!sqlite3_value_text(argv[1])) return;
    const auto set = textOf(argv[1]);
    std::unordered_set<std::string_view> characters;
    for (std::size_t at = 0; at < set.size();) {
        const auto length = characterLength(set, at);
        characters.insert(set.substr(at, length));
        at += length;
    }
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (Sides & 1)
        while (begin < end) {
            const auto length = characterLength(text.substr(0, end), begin);
            if (!characters.contains(text.substr(begin, length))) break;
            begin += length;
        }
    if (Sides & 2)
        while (end > begin) {
            // Going backwards, the start of the last character is found by stepping over
            // continuation bytes, but not past `begin`, where the left trim stopped.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
            if (!characters.contains(text.substr(start, end - start))) break;
            end = start;
        }
    sqlite3_result_text64(context, text.data() + begin, end - begin, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The temporary files of the statement running on this thread, together; the runner sets it around each call.
struct TemporaryBudget {
    // Bytes charged for the files now open against this budget. It falls as they shrink or close
    // and isn't reset between statements, because a file may stay open on an idle connection.
    std::int64_t used = 0;
    bool exceeded = false;
};
thread_local TemporaryBudget* currentBudget = nullptr;

// A file layer over the system's for the runner's connections: the catalog opens as it is, and each temporary
// file counts what it holds against the budget of the statement that opened it, refusing to grow past
// `maximumTemporaryBytes` (SQLite then fails the statement with SQLITE_FULL).
struct BoundedFile {
    sqlite3_file base;  // first: SQLite sees this
    TemporaryBudget* budget;
    sqlite3_int64 extent;
    // The system's own file object lies directly behind this struct, in the room boundedVFS() adds
    // to `szOsFile`.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    static BoundedFile* of(sqlite3_file* file) { return reinterpret_cast<BoundedFile*>(file); }

    // Charges only what lies beyond the old extent, gaps included. With an extent of 4096, a write
    // of 4096 bytes at offset 8192 ends at 12288 and adds 8192. A refusal leaves `extent` and
    // `used` as they were.
    bool grow(sqlite3_int64 end) {
        if (end <= extent) return true;
        if (budget && budget->used + (end - extent) > QueryRunner::maximumTemporaryBytes) {
            budget->exceeded = true;
            return false;
        }
        if (budget) budget->used += end - extent;
        extent = end;
        return true;
    }
    void shrink(sqlite3_int64 end) {
        if (end >= extent) return;
        if (budget) budget->used -= extent - end;
        extent = end;
    }

    static int close(sqlite3_file* file) {
        auto* self = of(file);
        self->shrink(0);
        return self->real()->pMethods ? self->real()->pMethods->xClose(self->real()) : SQLITE_OK;
    }
    static int read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
        return of(file)->real()->pMethods->xRead(of(file)->real(), out, amount, offset);
    }
    static int write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
        auto* self = of(file);
        // Charged before writing, so bytes past the bound never reach the system's file. If the
        // write itself then fails, the charge stays until the file is truncated or closed.
        if (!self->grow(offset + amount)) return SQLITE_FULL;
        return self->real()->pMethods->xWrite(self->real(), bytes, amount, offset);
    }
    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        auto* self = of(file);
        const int rc = self->real()->pMethods->xTruncate(self->real(), size);
        if (rc == SQLITE_OK) self->shrink(size);
        return rc;
    }
    static int sync(sqlite3_file* file, int flags) { return of(file)->real()->pMethods->xSync(of(file)->real(), flags); }
    static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
        return of(file)->real()->pMethods->xFileSize(of(file)->real(), size);
    }
    static int lock(sqlite3_file* file, int level) { return of(file)->real()->pMethods->xLock(of(file)->real(), level); }
    static int unlock(sqlite3_file* file, int level) {
        return of(file)->real()->pMethods->xUnlock(of(file)->real(), level);
    }
    static int checkReservedLock(sqlite3_file* file, int* out) {
        return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
    }
    static int fileControl(sqlite3_file* file, int op, void* arg) {
        return of(file)->real()->pMethods->xFileControl(of(file)->real(), op, arg);
    }
    static int sectorSize(sqlite3_file* file) { return of(file)->real()->pMethods->xSectorSize(of(file)->real()); }
    static int deviceCharacteristics(sqlite3_file* file) {
        return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
    }

    static constexpr sqlite3_io_methods methods{1,     &close,  &read,           &write,       &truncate,
                                                &sync, &fileSize, &lock,         &unlock,      &checkReservedLock,
                                                &fileControl, &sectorSize, &deviceCharacteristics};

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
        constexpr int temporary =
            SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
        // A named file without a temporary flag, such as the catalog, is opened by the system's
        // layer straight into SQLite's memory and keeps all the system's methods. `system` is
        // passed instead of `vfs`, whose `pAppData` was replaced.
        if (name && !(flags & temporary)) return system->xOpen(system, name, file, flags, outFlags);
        auto* self = of(file);
        self->base.pMethods = nullptr;
        // Taken from the opening thread, so it is the running statement's budget. The file keeps
        // the pointer after the scope ends, so the budget must outlive the file.
        self->budget = currentBudget;
        self->extent = 0;
        self->real()->pMethods = nullptr;
        const int rc = system->xOpen(system, name, self->real(), flags, outFlags);
        // SQLite closes a file only if its `pMethods` is set, so after a failed open it stays null
        // and `close` isn't called.
        if (rc == SQLITE_OK) self->base.pMethods = &methods;
        return rc;
    }
};

constexpr const char* boundedVFSName = "tomery-bounded-temporary";

// Registered once, never as the default: the app's own connections keep the system's layer.
const char* boundedVFS() {
    static const bool registered = [] {
        configureSQLite();
        sqlite3_initialize();
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        if (!system) return false;
        // A copy of the system's layer with another `xOpen`; deleting files, reading the time and
        // the rest still run the system's functions. It is static because SQLite keeps the
        // pointer, and `szOsFile` grows so that a BoundedFile and the system's file fit in one
        // block.
        static sqlite3_vfs bounded = *system;
        bounded.zName = boundedVFSName;
        bounded.szOsFile = static_cast<int>(sizeof(BoundedFile)) + system->szOsFile;
        bounded.pAppData = system;
        bounded.xOpen = &BoundedFile::open;
        bounded.pNext = nullptr;
        return sqlite3_vfs_register(&bounded, 0) == SQLITE_OK;
    }();
    return registered ? boundedVFSName : nullptr;
}

// Sets the budget temporary files opened on this thread count against, for one scope.
struct BudgetScope {
    TemporaryBudget* previous;
    explicit BudgetScope(TemporaryBudget& budget) : previous(std::exchange(currentBudget, &budget)) {}
    ~BudgetScope() { currentBudget = previous; }
};

// The widths and precisions of a printf format, with those given as * read from the arguments that follow it:
// the first whose size passes `limit`, or nothing.
std::optional<std::int64_t> oversizedField(std::string_view format, int argc, sqlite3_value** argv,
                                           std::int64_t limit) {
    int next = 1;  // the argument the next * or conversion takes
    const auto argument = [&]() -> std::int64_t {
        const int at = next++;
        return at < argc ? sqlite3_value_int64(argv[at]) : 0;
    };
    const auto digits = [&](std::size_t& i) {
        std::int64_t value = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            // The cap in each round keeps a long run of digits from overflowing the
            // multiplication.
            value = std::min<std::int64_t>(value * 10 + (format[i] - '0'), INT64_C(1) << 40);
            ++i;
        }
        return value;
    };
    // Follows the format as printf does, to keep `next` in step with the arguments. In '%5d %*s'
    // the 5 comes from the text and d takes argument 1; then * reads its width from argument 2 and
    // s takes argument 3.
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) break;
        if (format[i] == '%') continue;
        while (i < format.size() && std::string_view("-+ #!0,").find(format[i]) != std::string_view::npos) ++i;
        std::int64_t width = 0, precision = 0;
        if (i < format.size() && format[i] == '*') {
            width = argument();
            ++i;
        } else {
            width = digits(i);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                precision = argument();
                ++i;
            } else {
                precision = digits(i);
            }
        }
        while (i < format.size() && format[i] == 'l') ++i;
        ++next;  // the conversion's own value
        // A negative width from * asks for left justification, so its size counts without the
        // sign. INT64_MIN has no positive counterpart and becomes INT64_MAX.
        const auto widest = std::max(width == INT64_MIN ? INT64_MAX : std::abs(width),
                                     precision == INT64_MIN ? INT64_MAX : std::abs(precision));
        if (widest > limit) return widest;
    }
    return std::nullopt;
}

// A function registered with a built-in's name and argument count replaces that form on this
// connection only; the one-argument trims stay SQLite's. The deterministic flag promises equal
// answers for equal arguments, which all these functions must keep.
void addLinearFunctions(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3_create_function_v2(db, "instr", 2, flags, nullptr, &instrFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "replace", 3, flags, nullptr, &replaceFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "trim", 2, flags, nullptr, &trimFunction<3>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "ltrim", 2, flags, nullptr, &trimFunction<1>, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "rtrim", 2, flags, nullptr, &trimFunction<2>, nullptr, nullptr, nullptr);
}

}  // namespace

// Interrupts each running statement at its deadline. One thread, started by the first statement, owned by the
// runner and joined with it.
struct QueryRunner::Watchdog {
    struct Running {
        sqlite3* db;
        std::chrono::nanoseconds deadline;
        // Points to the Reader's `timedOut`, so the entry must be gone before another statement
        // uses that Reader.
        std::atomic<bool>* fired;
    };

    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::uint64_t, Running> running;
    std::uint64_t next = 0;
    std::chrono::nanoseconds waitingFor = std::chrono::nanoseconds::min();  // the deadline the thread sleeps until
    std::jthread thread;  // last: stopped and joined before the rest goes

    std::uint64_t add(Running entry) {
        std::lock_guard lock(mutex);
        // Started under the mutex, so two first statements can't both start it. The new thread
        // then waits for the lock and finds the entry added below.
        if (!thread.joinable()) thread = std::jthread([this](std::stop_token stop) { loop(stop); });
        const auto id = next++;
        running.emplace(id, entry);
        // The thread only needs waking when this deadline comes before the one it waits for.
        if (entry.deadline < waitingFor) changed.notify_all();
        return id;
    }

    // After this the statement's connection is never touched by the watchdog again.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        // Interrupts are sent under the same mutex, so this waits for one in progress. The thread
        // isn't woken: at worst it wakes at the old deadline and finds nothing due.
        running.erase(id);
    }

    // Each round interrupts what is due, then sleeps until the nearest deadline left. With
    // deadlines at 10 s and 30 s and the clock at 12 s, the first is interrupted and the wait
    // lasts 18 s. The lock is given up only while waiting.
    void loop(std::stop_token stop) {
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            auto soonest = std::chrono::nanoseconds::max();
            const auto now = TaskGroup::bootTime();
            for (auto& [id, entry] : running) {
                if (entry.deadline <= now) {
                    // The exchange sends one interrupt at most, although the entry stays until its
                    // statement ends; if progress() has already set the flag, none is sent.
                    if (!entry.fired->exchange(true)) sqlite3_interrupt(entry.db);
                } else {
                    soonest = std::min(soonest, entry.deadline);
                }
            }
            const auto seen = next;
            const auto added = [&] { return next != seen; };
            waitingFor = soonest;
            if (soonest == std::chrono::nanoseconds::max())
                changed.wait(lock, stop, added);
            else
                changed.wait_for(lock, stop, soonest - now, added);
            waitingFor = std::chrono::nanoseconds::min();
        }
    }
};

// The statement's registration with the watchdog, for as long as it runs.
struct QueryRunner::Watch {
    Watchdog& watchdog;
    std::uint64_t id;
    ~Watch() { watchdog.remove(id); }
};

struct QueryRunner::Reader {
    TemporaryBudget temporary;  // before the connections: their files count against it until they close
    // A private connection with SQLite's own functions, which the bounded forms call once the inputs passed.
    sqlite3* builtins = nullptr;
    std::map<std::pair<std::string, int>, StatementHandle> builtinCalls;
    sqlite3* db = nullptr;
    bool preparing = false;
    bool deniedAWrite = false;  // what the authorizer refused would have changed something
    std::string denied;         // the function the authorizer refused
    std::chrono::nanoseconds deadline{};
    std::atomic<bool> timedOut{false};
    // Set by progress() and by the stop callback, on whichever thread asks for the stop; atomic
    // for that reason, as is `timedOut`, which the watchdog's thread sets.
    std::atomic<bool> cancelled{false};
    std::stop_token stop;
    // Statements that passed the checks, ready to run again as they are.
    std::vector<std::pair<std::string, StatementHandle>> prepared;

    ~Reader() {
        // Statements go before their connection, because sqlite3_close_v2 keeps a connection alive
        // until its last statement is finalized. Closing a null handle does nothing, so a Reader
        // that never opened ends here too.
        prepared.clear();
        sqlite3_close_v2(db);
        builtinCalls.clear();
        sqlite3_close_v2(builtins);
    }

    // Runs SQLite's own `name` on the arguments, its answer or error becoming the call's.
    void callBuiltin(sqlite3_context* context, const char* name, int argc, sqlite3_value** argv) {
        // Opened by the first call that needs it. The main connection won't do, since there these
        // names lead back to the bounded forms.
        if (!builtins) {
            if (sqlite3_open_v2(":memory:", &builtins, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK)
                return sqlite3_result_error_nomem(context);
            sqlite3_limit(builtins, SQLITE_LIMIT_LENGTH, maximumValueBytes);
        }
        auto& call = builtinCalls[{name, argc}];
        if (!call) {
            std::string sql = fmt::format("SELECT {}(", name);
            for (int i = 0; i < argc; ++i) sql += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
            sql += ")";
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v3(builtins, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
                return sqlite3_result_error(context, sqlite3_errmsg(builtins), -1);
            call.reset(raw);
        }
        sqlite3_stmt* statement = call.get();
        for (int i = 0; i < argc; ++i) sqlite3_bind_value(statement, i + 1, argv[i]);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            sqlite3_result_value(context, sqlite3_column_value(statement, 0));
        } else if (sqlite3_errcode(builtins) == SQLITE_TOOBIG) {
            sqlite3_result_error_toobig(context);
        } else {
            sqlite3_result_error(context, sqlite3_errmsg(builtins), -1);
        }
        // Done after each call, so a kept statement doesn't hold on to large arguments.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    // LIKE and GLOB, refused when the pattern's length times the text's passes `maximumPatternWork`.
    template <bool Glob>
    static void match(sqlite3_context* context, int argc, sqlite3_value** argv) {
        auto* reader = static_cast<Reader*>(sqlite3_user_data(context));
        // SQLite passes x LIKE y as like(y, x), so the pattern is argument 0. Both lengths are
        // widened to 64 bits before they are multiplied: 1,000 bytes over 3,000,000 make
        // 3,000,000,000, more than an int holds.
        const auto patternBytes = static_cast<std::int64_t>(sqlite3_value_bytes(argv[0]));
        const auto textBytes = static_cast<std::int64_t>(sqlite3_value_bytes(argv[1]));
        if (patternBytes * textBytes > maximumPatternWork)
            return sqlite3_result_error(
                context,
                fmt::format("{} with a pattern of {} bytes over a text of {} bytes is more work than a query may do "
                            "here: shorten the pattern, or look for a fixed text with instr().",
                            Glob ? "GLOB" : "LIKE", patternBytes, textBytes)
                    .c_str(),
                -1);
        reader->callBuiltin(context, Glob ? "glob" : "like", argc, argv);
    }

    // printf and format, refused when a width or precision passes `maximumValueBytes`.
    static void print(sqlite3_context* context, int argc, sqlite3_value** argv) {
        auto* reader = static_cast<Reader*>(sqlite3_user_data(context));
        if (argc >= 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
            const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const std::string_view text(format ? format : "", format ? static_cast<std::size_t>(sqlite3_value_bytes(argv[0])) : 0);
            if (const auto widest = oversizedField(text, argc, argv, maximumValueBytes))
                return sqlite3_result_error(
                    context,
                    fmt::format("printf: a width or precision of {} is larger than a value may be here ({} bytes).",
                                *widest, maximumValueBytes)
                        .c_str(),
                    -1);
        }
        reader->callBuiltin(context, "printf", argc, argv);
    }

    // The LIKE and GLOB operators call these functions, so replacing them bounds the operators
    // too. `this` is what the static callbacks get back as user data, so the Reader must stay at
    // its address while the connection is open. An argument count of -1 accepts any number.
    void addBoundedFunctions() {
        constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
        sqlite3_create_function_v2(db, "like", 2, flags, this, &match<false>, nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(db, "like", 3, flags, this, &match<false>, nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(db, "glob", 2, flags, this, &match<true>, nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(db, "printf", -1, flags, this, &print, nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(db, "format", -1, flags, this, &print, nullptr, nullptr, nullptr);
    }

    // Takes the statement out of the list, so it has one owner while it runs; null if this exact
    // text isn't kept. As keepPrepared() appends, the list stays in order of last use.
    StatementHandle takePrepared(std::string_view sql) {
        const auto found =
            std::ranges::find(prepared, sql, [](const auto& entry) { return std::string_view(entry.first); });
        if (found == prepared.end()) return nullptr;
        auto statement = std::move(found->second);
        prepared.erase(found);
        return statement;
    }

    // The reset ends the statement's read of the catalog before the connection goes idle, and
    // clearing frees the bound texts. With the list full, the entry at the front, unused for
    // longest, is finalized to make room.
    void keepPrepared(std::string_view sql, StatementHandle statement) {
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        if (prepared.size() >= keptStatements) prepared.erase(prepared.begin());
        prepared.emplace_back(std::string(sql), std::move(statement));
    }

    static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
        auto* reader = static_cast<Reader*>(self);
        if (action == SQLITE_PRAGMA) {
            // Without a value a pragma only reads; with one only the pragmas that read by a name's argument.
            if (!b || isReadPragma(a)) return SQLITE_OK;
            reader->deniedAWrite = true;
            return SQLITE_DENY;
        }
        if (!reader->preparing) return SQLITE_OK;  // statements SQLite prepares for itself while stepping
        switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_UPDATE:
            // Connecting a virtual table asks for the schema table's columns; a real write to it is refused by the
            // read-only check after preparing, and by the read-only connection.
            if (isSchemaRead(a)) return SQLITE_OK;
            break;
        case SQLITE_FUNCTION:
            if (!isDenied(b)) return SQLITE_OK;
            if (reader->denied.empty()) reader->denied = fmt::format("The function {} can't run here.", b);
            return SQLITE_DENY;
        default:
            break;
        }
        reader->deniedAWrite = true;
        return SQLITE_DENY;
    }

    static int progress(void* self) {
        auto* reader = static_cast<Reader*>(self);
        // The stop request is looked at before the clock, so this handler counts a statement that
        // is both cancelled and late as cancelled.
        if (reader->stop.stop_requested()) {
            reader->cancelled = true;
            return 1;
        }
        if (TaskGroup::bootTime() < reader->deadline) return 0;
        reader->timedOut = true;
        return 1;  // interrupts the statement
    }

    DatabaseError error() const {
        return DatabaseError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    }
};

QueryRunner::QueryRunner(std::string path) : path_(std::move(path)), watchdog_(std::make_unique<Watchdog>()) {}

QueryRunner::~QueryRunner() = default;

// Takes an idle connection, opens another while the maximum isn't reached, or waits for either
// until the deadline. `opened_` counts idle and borrowed connections alike; `mutex_` guards it and
// `idle_`.
std::expected<std::unique_ptr<QueryRunner::Reader>, QueryError> QueryRunner::acquire(
    std::chrono::nanoseconds deadline, std::stop_token stop) const {
    {
        std::unique_lock lock(mutex_);
        while (idle_.empty() && opened_ >= maximumConnections) {
            if (stop.stop_requested()) return std::unexpected(QueryRefusal::cancelled());
            const auto left = deadline - TaskGroup::bootTime();
            // The caller's time limit isn't known here, only its deadline, so run() puts the limit
            // into this refusal.
            if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(QueryRefusal::busy({}));
            released_.wait_for(lock, stop, left, [&] { return !idle_.empty() || opened_ < maximumConnections; });
        }
        if (!idle_.empty()) {
            auto reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        // The slot is claimed before the lock is dropped, so opening doesn't block others and they
        // still can't pass the maximum.
        ++opened_;
    }
    auto reader = std::make_unique<Reader>();
    auto fail = [&](DatabaseError error) -> std::expected<std::unique_ptr<Reader>, QueryError> {
        // The connection closes before its slot is given back, and a waiter is woken because it
        // may now open one itself.
        reader.reset();
        std::lock_guard lock(mutex_);
        --opened_;
        released_.notify_one();
        return std::unexpected(std::move(error));
    };
    configureSQLite();
    const int rc =
        sqlite3_open_v2(path_.c_str(), &reader->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, boundedVFS());
    // SQLite usually gives a handle even when opening fails, and the message is read from it;
    // without one only the code's general text is left.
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
    addLinearFunctions(db);
    reader->addBoundedFunctions();
    // Temporary data in files, where the file layer bounds it; in memory nothing would.
    if (sqlite3_exec(db, "PRAGMA temp_store = FILE; PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(reader->error());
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
    bool large = false;  // the statement held many bytes: SQLite's caches go back afterwards
    ~Lease() {
        // Taken off before the connection goes idle, so no later work on it meets this call's
        // deadline or stop token.
        sqlite3_progress_handler(reader->db, 0, nullptr, nullptr);
        // A call that held many bytes, or ran to its end, leaves SQLite's caches and the heap grown.
        if (large || reader->timedOut || reader->cancelled) {
            sqlite3_db_release_memory(reader->db);
            if (reader->builtins) sqlite3_db_release_memory(reader->builtins);
            // What the call freed goes back to the system, not only to the heap.
            memory::giveBackFreeMemory();
        }
        reader->preparing = false;
        reader->stop = {};
        runner.release(std::move(reader));
    }
};

std::expected<QueryResult, QueryError> QueryRunner::run(std::string_view sql,
                                                        const std::vector<QueryValue>& arguments,
                                                        std::int64_t limit,
                                                        std::chrono::nanoseconds timeLimit,
                                                        std::stop_token stop,
                                                        QueryBounds bounds) const {
    // Fixed before a connection is asked for, so waiting for one uses up the same time as running.
    const auto deadline = TaskGroup::bootTime() + timeLimit;
    // SQLite stops reading SQL at a NUL, so whatever follows one would go unnoticed.
    if (sql.find('\0') != std::string_view::npos)
        return std::unexpected(DatabaseError::misuse("The statement holds a NUL character; nothing ran."));
    auto acquired = acquire(deadline, stop);
    if (!acquired) {
        if (const auto* r = acquired.error().refusal(); r && r->kind == QueryRefusal::Kind::busy)
            return std::unexpected(QueryRefusal::busy(timeLimit));
        return std::unexpected(acquired.error());
    }
    Lease lease{*this, std::move(*acquired)};
    Reader& reader = *lease.reader;
    sqlite3* db = reader.db;
    reader.deadline = deadline;
    reader.timedOut = false;
    reader.cancelled = false;
    reader.deniedAWrite = false;
    reader.denied.clear();
    reader.stop = stop;
    reader.temporary.exceeded = false;
    const BudgetScope budget(reader.temporary);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TaskGroup::bootTime()).count();
    // SQLite turns its busy wait off for values of 0 or less, hence the lower bound of 1. With 2.5
    // s left the wait is 2500 ms; with 90 s left it is 60000.
    sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::int64_t>(left, 1, 60'000)));
    sqlite3_progress_handler(db, progressSteps, &Reader::progress, &reader);
    // Declared after the lease, so both end before the connection is handed back.
    Watch watch{*watchdog_, watchdog_->add({db, deadline, &reader.timedOut})};
    // If the stop was requested earlier, the callback runs at once on this thread. Its destructor
    // waits for a callback running on another thread, so none can touch the Reader after this
    // call.
    std::stop_callback interrupt(stop, [&reader] {
        reader.cancelled = true;
        sqlite3_interrupt(reader.db);
    });
    // An interrupt sent while nothing runs doesn't affect a statement started later, so an earlier
    // stop has to be caught here.
    if (stop.stop_requested()) return std::unexpected(QueryRefusal::cancelled());

    // An interrupted statement fails with the same SQLite code whoever stopped it, so the flags
    // are asked first and the database's error is the last resort. It must run before another
    // SQLite call on the connection replaces that error.
    auto failure = [&]() -> QueryError {
        if (reader.temporary.exceeded) lease.large = true;
        if (reader.cancelled) return QueryRefusal::cancelled();
        if (reader.timedOut) return QueryRefusal::timedOut(timeLimit);
        if (reader.temporary.exceeded) return QueryRefusal::tooMuchTemporary();
        if (!reader.denied.empty()) return DatabaseError::misuse(reader.denied);
        if (reader.deniedAWrite) return QueryRefusal::notARead();
        return reader.error();
    };

    // A statement run before on this connection is taken as it was prepared and checked.
    struct Kept {
        Reader& reader;
        std::string_view sql;
        StatementHandle statement;
        ~Kept() {
            // Runs however the call ends, also after an error while stepping. A statement refused
            // by the checks isn't in `statement` then, so it isn't kept.
            if (statement) reader.keepPrepared(sql, std::move(statement));
        }
    } kept{reader, sql, reader.takePrepared(sql)};
    int rc = SQLITE_OK;
    if (!kept.statement) {
        // Prepare: exactly one statement, anything after it only white space, comments and semicolons.
        reader.preparing = true;
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        StatementHandle prepared(raw);
        if (rc != SQLITE_OK) {
            reader.preparing = false;
            return std::unexpected(failure());
        }
        if (tail && tail < sql.data() + sql.size()) {
            sqlite3_stmt* next = nullptr;
            // White space or comments alone prepare to a null statement, so 'SELECT 1; -- done'
            // passes and 'SELECT 1; SELECT 2' is refused. `preparing` is still on, so the
            // authorizer judges this text too.
            const int more = sqlite3_prepare_v3(db, tail, static_cast<int>(sql.data() + sql.size() - tail), 0, &next,
                                                nullptr);
            StatementHandle following(next);
            if (more != SQLITE_OK || following) {
                reader.preparing = false;
                return std::unexpected(DatabaseError::misuse("The text holds more than one statement; nothing ran."));
            }
        }
        reader.preparing = false;
        // Text without a statement, such as an empty one or a lone comment, prepares without error
        // but gives null.
        if (!prepared || !sqlite3_stmt_readonly(prepared.get())) return std::unexpected(QueryRefusal::notARead());
        reader.deniedAWrite = false;
        kept.statement = std::move(prepared);
    } else if (!sqlite3_stmt_readonly(kept.statement.get())) {
        kept.statement.reset();
        return std::unexpected(QueryRefusal::notARead());
    }
    sqlite3_stmt* const statement = kept.statement.get();

    const int parameters = sqlite3_bind_parameter_count(statement);
    // SQLite's count is the highest parameter number, so a statement whose only parameter is ?3
    // takes three arguments.
    if (static_cast<std::size_t>(parameters) != arguments.size())
        return std::unexpected(DatabaseError::misuse(
            fmt::format("The statement takes {} arguments, {} given.", parameters, arguments.size())));
    for (int i = 0; i < parameters; ++i) {
        const auto& value = arguments[static_cast<std::size_t>(i)];
        if (const auto* n = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(statement, i + 1, *n);
        else if (const auto* d = std::get_if<double>(&value))
            rc = sqlite3_bind_double(statement, i + 1, *d);
        else if (const auto* s = std::get_if<std::string>(&value))
            rc = sqlite3_bind_text64(statement, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
            rc = sqlite3_bind_null(statement, i + 1);
        if (rc != SQLITE_OK) return std::unexpected(reader.error());
    }

    QueryResult result;
    const int columns = sqlite3_column_count(statement);
    if (columns > maximumColumns)
        return std::unexpected(DatabaseError::misuse(fmt::format(
            "The statement names {} result columns; at most {} can be read at once.", columns, maximumColumns)));
    result.columns.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(statement, c);
        result.columns.emplace_back(name ? name : "");
    }
    // A negative limit counts as 0: no row is kept, but `hasMore` still tells whether there was
    // one.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    result.rows.reserve(std::min<std::size_t>(wanted, 8192));
    std::size_t textBytes = 0;   // the texts kept
    std::size_t seenBytes = 0;   // the texts SQLite made
    std::size_t keptWeight = 0;  // the rows kept, weighed as `QueryBounds` says
    while (true) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(failure());
        // A stop or deadline can come while a row is being delivered, so the flags are checked
        // even after a successful step.
        if (reader.cancelled) return std::unexpected(QueryRefusal::cancelled());
        if (reader.timedOut) return std::unexpected(QueryRefusal::timedOut(timeLimit));
        // Checked after the step, so with a limit of 10 it is the eleventh row that sets
        // `hasMore`.
        if (result.rows.size() >= wanted) {
            result.hasMore = true;
            break;
        }
        // The row's texts are measured before any is copied.
        std::array<int, maximumColumns> types{};
        std::size_t rowWeight = 0;
        for (int c = 0; c < columns; ++c) {
            const int type = sqlite3_column_type(statement, c);
            // Noted now, because reading a value may convert it, after which SQLite no longer
            // defines its type. The check on `columns` above keeps the index inside the array.
            types[static_cast<std::size_t>(c)] = type;
            if (type == SQLITE_TEXT) {
                // With `bounds.textBytes` at 100, a row of an integer and a text of 250 bytes adds
                // 250 to `seenBytes`, 100 to `textBytes` and 12 + 103 = 115 to the weight.
                const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
                seenBytes += bytes;
                textBytes += std::min(bytes, bounds.textBytes);
                rowWeight += std::min(bytes, bounds.textBytes) + 3;
            } else {
                rowWeight += type == SQLITE_INTEGER ? 12 : type == SQLITE_NULL ? 5 : 16;
            }
        }
        if (seenBytes > largeBytes) lease.large = true;
        if (textBytes > maximumResultBytes) return std::unexpected(QueryRefusal::tooLarge());
        // Past the caller's weight the row isn't kept: the caller says there is more.
        if (!result.rows.empty() && keptWeight + rowWeight > bounds.rowBytes) {
            // With `rowBytes` at 200 and rows weighing 115, the first is kept and the second,
            // which would make 230, stops the loop.
            result.hasMore = true;
            result.stoppedAtBytes = true;
            break;
        }
        keptWeight += rowWeight;
        std::vector<QueryValue> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (types[static_cast<std::size_t>(c)]) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(statement, c));
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                // The cut counts bytes, so it may fall inside a UTF-8 character.
                const auto size = std::min(static_cast<std::size_t>(sqlite3_column_bytes(statement, c)), bounds.textBytes);
                row.emplace_back(std::string(text ? text : "", text ? size : 0));
                break;
            }
            case SQLITE_BLOB:
                row.emplace_back(QueryBlob{sqlite3_column_bytes(statement, c)});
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
