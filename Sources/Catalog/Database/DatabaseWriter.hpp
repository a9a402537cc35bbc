#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Database/DatabaseError.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tomery::catalog {

// Access to one catalog database: writes serialised on one writer connection, reads on reader connections.
//
//   auto id = db.write([&](Connection& c) -> DbResult<std::int64_t> {
//       if (auto s = c.execute("INSERT INTO \"tags\" (\"name\") VALUES (?)", {name}); !s) return std::unexpected(s.error());
//       return c.lastInsertedRowID();
//   });
//
// The function returns std::expected<T, E> where E can be made from a DatabaseError (DatabaseError itself, or a
// store's error type). A failed result rolls the transaction back and comes back unchanged; a failed BEGIN or COMMIT
// comes back as E. Transaction observers hear of every commit on the writer's thread; callbacks registered with
// Connection::afterCommit run after the access ended and the writer was released, so they may write again.
//
// Nesting: a read may run inside a write of a pool (another connection); a write inside a write, or any access
// inside barrierWriteWithoutTransaction, deadlocks.
class DatabaseWriter {
public:
    virtual ~DatabaseWriter() = default;
    virtual const std::string& path() const = 0;

    // One IMMEDIATE transaction on the writer: committed when fn succeeds, rolled back when it fails.
    template <class F>
    auto write(F&& fn) {
        return run(fn, [this](Body body) { return performWrite(Access::transaction, body); });
    }
    // The writer outside any transaction; fn may open and end transactions itself. A transaction left open is
    // rolled back.
    template <class F>
    auto writeWithoutTransaction(F&& fn) {
        return run(fn, [this](Body body) { return performWrite(Access::plain, body); });
    }
    // Like writeWithoutTransaction, but waits until no read runs and lets none start until fn returns.
    template <class F>
    auto barrierWriteWithoutTransaction(F&& fn) {
        return run(fn, [this](Body body) { return performWrite(Access::barrier, body); });
    }
    // A read on a reader connection, inside one deferred transaction: every statement of fn sees the same
    // committed snapshot.
    template <class F>
    auto read(F&& fn) {
        return run(fn, [this](Body body) { return performRead(body); });
    }

    // Registers an observer of the writer's transactions (held weakly).
    DbResult<void> addTransactionObserver(std::weak_ptr<TransactionObserver> observer);
    DbResult<void> removeTransactionObserver(const TransactionObserver* observer);

protected:
    // A non-owning reference to the caller's function; answers whether it succeeded.
    class Body {
    public:
        template <class F>
        Body(F& fn) : object_(&fn), call_([](void* o, Connection& c) { return (*static_cast<F*>(o))(c); }) {}
        bool operator()(Connection& c) const { return call_(object_, c); }

    private:
        void* object_;
        bool (*call_)(void*, Connection&);
    };
    enum class Access { transaction, plain, barrier };

    virtual DbResult<void> performWrite(Access access, Body body) = 0;
    virtual DbResult<void> performRead(Body body) = 0;

    static void runCallbacks(std::vector<std::function<void()>> callbacks) {
        for (auto& callback : callbacks) callback();
    }

private:
    template <class F, class Perform>
    static auto run(F& fn, Perform perform) {
        using R = std::remove_cvref_t<std::invoke_result_t<F&, Connection&>>;
        using E = typename R::error_type;
        static_assert(std::is_constructible_v<E, DatabaseError>, "the error type must be constructible from DatabaseError");
        std::optional<R> result;
        auto body = [&](Connection& c) -> bool {
            result.emplace(std::invoke(fn, c));
            return result->has_value();
        };
        DbResult<void> status = perform(Body(body));
        if (result && !result->has_value()) return std::move(*result);
        if (!status) return R(std::unexpect, E(std::move(status.error())));
        if (!result) return R(std::unexpect, E(DatabaseError::misuse("The database access did not run.")));
        return std::move(*result);
    }
};

inline DbResult<void> DatabaseWriter::addTransactionObserver(std::weak_ptr<TransactionObserver> observer) {
    return writeWithoutTransaction([&](Connection& c) -> DbResult<void> {
        c.addTransactionObserver(std::move(observer));
        return {};
    });
}

inline DbResult<void> DatabaseWriter::removeTransactionObserver(const TransactionObserver* observer) {
    return writeWithoutTransaction([&](Connection& c) -> DbResult<void> {
        c.removeTransactionObserver(observer);
        return {};
    });
}

}  // namespace tomery::catalog
