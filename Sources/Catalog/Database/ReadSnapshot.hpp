#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Database/DatabaseError.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tomery::catalog {

class DatabasePool;

// A read transaction on a reader connection, opened from inside a write access: it sees the database exactly as
// that write access left it, whatever commits come later. Run reads on it from any thread, one at a time; the
// reader goes back to the pool when the snapshot is destroyed.
class ReadSnapshot {
public:
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    // fn(Connection&) returns std::expected<T, E>, E constructible from DatabaseError.
    template <class F>
    auto read(F&& fn) {
        using R = std::remove_cvref_t<std::invoke_result_t<F&, Connection&>>;
        return R(std::invoke(fn, *connection_));
    }

private:
    friend class DatabasePool;
    ReadSnapshot(std::shared_ptr<DatabasePool> pool, std::unique_ptr<Connection> connection);

    std::shared_ptr<DatabasePool> pool_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tomery::catalog
